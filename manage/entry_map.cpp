/*
 * Keeps compound keys and their text values in insertion order, with a hash table beside them for
 * lookup. Records lie one after another in an arena of chunks, and the table's slots hold a
 * reference to a record and its hash, probed linearly. Insert adds a record and its slot together,
 * while Append adds only the record, so Index must run before the next lookup or other change. A
 * value that outgrows its record moves to a new one and leaves a stub in its place. Dead records
 * wait for Compact, which invalidates Entry pointers. No lock is taken here.
 */
#include "entry_map.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "basalt_port.h"

namespace {

// Reads through memcpy because names may start at any address, where a direct 64-bit load would
// break alignment and aliasing rules.
uint64_t Read64(const char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Returns the 32 bits widened to 64, so that PartHash can shift them left by 32 without losing
// them.
uint64_t Read32(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Copies n bytes with a few wide moves, without the call that memcpy costs:
// names and values are mostly shorter than 32 bytes.
void CopyBytes(char* to, const char* from, size_t n) {
    // The two moves overlap when n is not a full 32: for n = 20, head covers bytes 0 to 15 and
    // tail bytes 4 to 19. The shorter cases below work the same way with 8 and 4 bytes, and
    // nothing past n is read or written.
    if (n >= 16 && n <= 32) {
        char head[16], tail[16];
        memcpy(head, from, 16);
        memcpy(tail, from + n - 16, 16);
        memcpy(to, head, 16);
        memcpy(to + n - 16, tail, 16);
    } else if (n >= 8 && n < 16) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        memcpy(to, from, n);
    }
}

// kHasSlash for the bytes of word: a "/" turns into a zero byte, which the
// carry trick finds. Zero bytes of word itself match nothing.
unsigned FlagsOf(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // A borrow in the subtraction below can also mark a byte above a real match. That does no
    // harm, since only whether the result is zero counts.
    uint64_t w = word ^ (ones * '/');
    return ((w - ones) & ~w & highs) != 0 ? EntryMap::kHasSlash : 0u;
}

}  // namespace

// Multiply-and-fold over 16 bytes a step, as the wyhash family does: a few
// nanoseconds for a name, and well spread in every bit.
uint64_t EntryMap::PartHash(std::string_view part, unsigned* found) {
    // The slash flags come from the same words that are hashed, so a caller that passes found gets
    // both answers from one pass. With found null the flag work is skipped.
    constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;
    const char* p = part.data();
    size_t n = part.size();
    uint64_t seed = k0;
    uint64_t a = 0, b = 0;
    if (n <= 16) {
        if (n >= 4) {
            // The step is 0 for 4 to 7 bytes, 4 for 8 to 15 and 8 for 16, which makes the four
            // reads cover the part. For n = 10 they start at 0, 4, 6 and 2; for n = 16 at 0, 8, 12
            // and 4.
            size_t step = (n >> 3) << 2;
            a = (Read32(p) << 32) | Read32(p + step);
            b = (Read32(p + n - 4) << 32) | Read32(p + n - 4 - step);
        } else if (n > 0) {
            // First, middle and last byte, which may coincide: "a" and "aa" both give 0x616161
            // here. Only the length mixed in below tells such parts apart.
            a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
                (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) | static_cast<uint8_t>(p[n - 1]);
        }
        // Every byte is in a or b.
        if (found != nullptr) *found = FlagsOf(a) | FlagsOf(b);
        // One product is enough for a short part: Combine mixes again.
        return port::MultiplyFold(a ^ k1 ^ n, b ^ seed);
    } else {
        unsigned flags = 0;
        size_t left = n;
        // The loop stops with 1 to 16 bytes left, so that the two reads after it always have a
        // tail to take.
        while (left > 16) {
            uint64_t x = Read64(p), y = Read64(p + 8);
            if (found != nullptr) flags |= FlagsOf(x) | FlagsOf(y);
            seed = port::MultiplyFold(x ^ k1, y ^ seed);
            p += 16;
            left -= 16;
        }
        // Takes the last 16 bytes of the part, reaching back over hashed ones if need be. For n =
        // 20 the loop takes bytes 0 to 15, and these reads take 4 to 11 and 12 to 19. More than 16
        // bytes in the part keep them inside it.
        a = Read64(p + left - 16);
        b = Read64(p + left - 8);
        if (found != nullptr) *found = flags | FlagsOf(a) | FlagsOf(b);
    }
    return port::MultiplyFold(k1 ^ n, port::MultiplyFold(a ^ k1, b ^ seed));
}

// The two constants differ so that the halves are not interchangeable: without them, "a/b" and
// "b/a" would multiply the same two numbers. Because the halves are hashed apart, the parser can
// hash a section once and combine it with each key under it.
uint32_t EntryMap::Combine(uint64_t section, uint64_t key) {
    uint64_t h = port::MultiplyFold(section ^ 0x8ebc6af09c88c6e3ull, key ^ 0x589965cc75374cc3ull);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Must agree with what callers get from Combine on separate parts, so the split is at the first
// "/": "a/b/c" is section "a" and key "b/c". A key without "/" hashes like the same text followed
// by "/", and the comparison of whole keys tells those two apart.
uint32_t EntryMap::HashOf(std::string_view key) {
    size_t slash = key.find('/');
    if (slash == std::string_view::npos) return Combine(PartHash(key), PartHash({}));
    return Combine(PartHash(key.substr(0, slash)), PartHash(key.substr(slash + 1)));
}

EntryMap::~EntryMap() {
    FreeAll();
}

namespace {

// memcmp(a, b, n) == 0 for the short texts of names, without a call.
bool SameBytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        // Whole words first, then the last 8 bytes, overlapping if needed: for n = 13 the words
        // start at 0 and 5.
        for (size_t i = 0; i + 8 <= n; i += 8)
            if (Read64(a + i) != Read64(b + i)) return false;
        return Read64(a + n - 8) == Read64(b + n - 8);
    }
    if (n >= 4) return Read32(a) == Read32(b) && Read32(a + n - 4) == Read32(b + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The length is compared first, which also keeps SameBytes within both texts.
bool SameKey(const EntryMap::Entry* e, std::string_view key) {
    return e->keyLength == key.size() && SameBytes(e->Key().data(), key.data(), key.size());
}

}  // namespace

// The probe ends only at the key or at an empty slot, so the table must keep at least one empty
// slot; the load limits in Insert and Index see to that. Appended records already count in live_
// but have no slot yet, hence Index must come first.
EntryMap::Entry* EntryMap::Find(std::string_view key, uint32_t hash) const {
    if (live_ == 0) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.ref == kEmpty) return nullptr;
        // A tombstone keeps the hash of the entry it held, so an equal hash alone does not mean
        // that ref can be followed.
        if (slot.hash != hash || slot.ref == kTombstone) continue;
        Entry* e = At(slot.ref);
        if (SameKey(e, key)) return e;
    }
}

// Finds "section/key" without building the compound text: for "net" and "ip" the stored name must
// be 6 bytes long, with "/" at index 3. The hash must be Combine of the two parts' hashes.
EntryMap::Entry* EntryMap::Find(std::string_view section, std::string_view key,
                                uint32_t hash) const {
    if (live_ == 0) return nullptr;
    size_t length = section.size() + 1 + key.size();
    size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.ref == kEmpty) return nullptr;
        if (slot.hash != hash || slot.ref == kTombstone) continue;
        Entry* e = At(slot.ref);
        const char* name = e->Key().data();
        if (e->keyLength == length && SameBytes(name, section.data(), section.size()) &&
            name[section.size()] == '/' &&
            SameBytes(name + section.size() + 1, key.data(), key.size()))
            return e;
    }
}

// Opening a new chunk leaves the earlier ones where they are, so Entry pointers stay valid across
// it. The unused end of the previous chunk is given up, and walks stop at its used count. Later
// records always get larger references, which stubs and the sorted lists of CheckInvariants depend
// on.
uint32_t EntryMap::Allocate(size_t size, char** record) {
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < size) {
        // Chunks double up to 256 KiB, so that a small store stays small and
        // a large one wastes little at the ends of its chunks.
        size_t next =
            chunks_.empty() ? kFirstChunk : std::min<size_t>(chunks_.back().size * 2, kMaxChunk);
        next = std::max(next, size);  // a record is never longer than kMaxChunk
        char* data = static_cast<char*>(::operator new(next));
        chunks_.push_back(Chunk{data, static_cast<uint32_t>(next), 0});
    }
    Chunk& c = chunks_.back();
    *record = c.data + c.used;
    // Offsets are kept in units of 8 bytes, so each record size must be a multiple of 8: a record
    // at byte 24 of its chunk has 3 in the low bits.
    uint32_t ref = static_cast<uint32_t>(((chunks_.size() - 1) << kOffsetBits) | (c.used / 8));
    c.used += static_cast<uint32_t>(size);
    return ref;
}

// Writes the record and counts it as live, but gives it no slot; that is left to Insert or Index.
// A value of 7 bytes gets one unit of room, and one of 8 bytes gets two because of the terminator.
uint32_t EntryMap::AddRecord(std::string_view key, uint32_t hash, std::string_view value) {
    // The value's room: its text and terminator, in units of 8 bytes; at
    // least 8, which holds the address of a buffer of its own.
    size_t room = (value.size() + 8) / 8;
    size_t size = RecordSize(key.size(), room);
    char* record;
    uint32_t ref = Allocate(size, &record);
    Entry* e = reinterpret_cast<Entry*>(record);
    e->hash = hash;
    e->keyLength = static_cast<uint16_t>(key.size());
    e->room = static_cast<uint8_t>(room);
    e->state = 0;
    char* text = e->Room();
    CopyBytes(text, value.data(), value.size());
    text[value.size()] = '\0';
    // The key follows the whole room rather than the text, so a value can change within its room
    // without moving the key.
    CopyBytes(text + room * 8, key.data(), key.size());
    ++live_;
    liveBytes_ += size;
    return ref;
}

// Returns false and changes nothing for an entry already present, an empty value or one too long
// for a kValueSize buffer.
bool EntryMap::Insert(std::string_view key, uint32_t hash, std::string_view value) {
    // Compound keys are formed from texts of at most 1023 bytes.
    if (key.size() > UINT16_MAX || value.empty() || value.size() >= kValueSize) return false;
    // Keep at most four fifths of the slots occupied.
    if ((occupied_ + 1) * 5 > slots_.size() * 4) {
        // Sized by live entries, not occupied slots, so a table full of tombstones is cleaned at
        // its present size. With 16 slots and 12 occupied, a rehash is due (65 > 64): 8 live
        // entries stay at 16 slots (45 <= 48), while 12 go to 32 (65 > 48).
        size_t capacity = slots_.empty() ? 16 : slots_.size();
        while ((live_ + 1) * 5 > capacity * 3) capacity *= 2;
        Rehash(capacity);
    }
    size_t mask = slots_.size() - 1;
    size_t free = SIZE_MAX;  // the first tombstone of the probe
    size_t i = Home(hash);
    for (;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.ref == kEmpty) break;
        if (slot.ref == kTombstone) {
            // Only remembered for now: the key may still lie further along the probe, and taking
            // this slot at once could store it twice.
            if (free == SIZE_MAX) free = i;
            continue;
        }
        if (slot.hash == hash && SameKey(At(slot.ref), key)) return false;
    }
    // A reused tombstone was already in occupied_, which counts every slot that is not empty; only
    // a fresh slot adds to it.
    if (free != SIZE_MAX)
        i = free;
    else
        ++occupied_;
    slots_[i] = Slot{AddRecord(key, hash, value), hash};
    Checked();
    return true;
}

// Adds a record without looking for an earlier one of the same key; Index drops such duplicates
// later. A key or value that Insert would refuse for its size is skipped without a sign.
void EntryMap::Append(std::string_view key, uint32_t hash, std::string_view value) {
    if (key.size() > UINT16_MAX || value.empty() || value.size() >= kValueSize) return;
    uint32_t ref = AddRecord(key, hash, value);
    // Only the first append notes where it went. Index takes every record from there on as new, so
    // nothing else may add or change records in between.
    if (appended_++ == 0) {
        appendChunk_ = ref >> kOffsetBits;
        appendOffset_ = (ref & ((1u << kOffsetBits) - 1)) * 8;
    }
    Checked();
}

// Gives false when the key already has a slot, leaving the caller to drop the newer record.
// Tombstones are passed over and not reused; Index has made room beforehand.
bool EntryMap::Place(uint32_t ref, const Entry* e) {
    size_t mask = slots_.size() - 1;
    size_t i = Home(e->hash);
    for (;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.ref == kEmpty) break;
        if (slot.ref != kTombstone && slot.hash == e->hash && SameKey(At(slot.ref), e->Key()))
            return false;
    }
    slots_[i] = Slot{ref, e->hash};
    ++occupied_;
    return true;
}

// With every entry in the arena already, the table is sized once, and the
// records, read in order, ask for their slots well before they are placed.
void EntryMap::Index() {
    if (appended_ == 0) return;
    // live_ already includes the appended records, duplicates too. For 100 of them in a new store
    // the capacity doubles from 16 to 128, as 500 > 256 at 64 slots but 500 <= 512 at 128.
    size_t capacity = std::max<size_t>(slots_.size(), 16);
    while (live_ * 5 > capacity * 4) capacity *= 2;
    // Must come before the loop: the prefetches use slot addresses that a later rehash would make
    // stale.
    if ((occupied_ + appended_) * 5 > slots_.size() * 4) Rehash(capacity);

    constexpr size_t kAhead = 8;
    struct Ahead {
        uint32_t ref;
        Entry* e;
    } ahead[kAhead];
    size_t count = 0;
    auto place = [&](const Ahead& a) {
        // Records are placed in the order they were appended, so for a repeated key the first
        // value stays.
        if (!Place(a.ref, a.e)) Drop(a.e);  // a key that came before
    };
    uint32_t offset = appendOffset_;
    for (size_t n = appendChunk_; n < chunks_.size(); ++n, offset = 0) {
        const Chunk& c = chunks_[n];
        for (uint32_t at = offset; at < c.used;) {
            Entry* e = reinterpret_cast<Entry*>(c.data + at);
            uint32_t ref = static_cast<uint32_t>((n << kOffsetBits) | (at / 8));
            at += static_cast<uint32_t>(RecordSize(e->keyLength, e->room));
            port::Prefetch(&slots_[Home(e->hash)]);
            // The array is a ring: reading the ninth record places the first, whose slot was asked
            // for eight records earlier.
            if (count >= kAhead) place(ahead[count % kAhead]);
            ahead[count % kAhead] = Ahead{ref, e};
            ++count;
        }
    }
    // Places what is still in the ring, oldest first: after 10 records the first two are done and
    // k runs from 2 to 9.
    for (size_t k = count > kAhead ? count - kAhead : 0; k < count; ++k) place(ahead[k % kAhead]);
    appended_ = 0;
    Checked();
}

// Marks e removed; it stays in the arena until the next compaction.
void EntryMap::Drop(Entry* e) {
    // Deleting the buffer ends the life of the pointer that HandOut gave for this entry.
    if (e->state & kOwnBuffer) {
        delete[] e->OwnBuffer();
        --ownBuffers_;
    }
    // Overwrites all other bits, so the deleted buffer is not freed again and a relocated record
    // no longer counts as one. Key length and room stay, because walks need them to step over the
    // record.
    e->state = kRemoved;
    --live_;
    size_t size = RecordSize(e->keyLength, e->room);
    liveBytes_ -= size;
    deadBytes_ += size;
}

// Matches by record address, so no keys are compared.
EntryMap::Slot* EntryMap::SlotOf(const Entry* e) {
    size_t mask = slots_.size() - 1;
    for (size_t i = Home(e->hash);; i = (i + 1) & mask) {
        uint32_t ref = slots_[i].ref;
        if (ref == kEmpty) return nullptr;  // never so for an entry that Find gave
        if (ref != kTombstone && At(ref) == e) return &slots_[i];
    }
}

void EntryMap::Erase(Entry* e) {
    Slot* slot = SlotOf(e);
    if (slot == nullptr) return;
    Drop(e);
    // A tombstone rather than an empty slot, which would cut the probe to entries stored beyond
    // it. It is set before Compact, which replaces the table that slot points into.
    slot->ref = kTombstone;
    // Many removals and additions must not grow the arena without end.
    if (deadBytes_ > 16384 && deadBytes_ > liveBytes_) Compact();
    Checked();
}

// FreeAll releases the memory but leaves the chunk list, so the list must be emptied here. The
// append position needs no reset, as the next first Append sets it.
void EntryMap::Clear() {
    FreeAll();
    chunks_.clear();
    slots_.clear();
    shift_ = 32;
    live_ = occupied_ = ownBuffers_ = liveBytes_ = deadBytes_ = appended_ = 0;
    Checked();
}

void EntryMap::FreeAll() {
    if (ownBuffers_ > 0) {
        for (const Chunk& c : chunks_) {
            for (char* p = c.data; p < c.data + c.used;) {
                Entry* e = reinterpret_cast<Entry*>(p);
                // A removed record has lost its buffer already, and a stub's room holds a
                // reference, not a buffer address.
                if ((e->state & (kOwnBuffer | kRemoved | kMoved)) == kOwnBuffer)
                    delete[] e->OwnBuffer();
                p += RecordSize(e->keyLength, e->room);
            }
        }
    }
    for (const Chunk& c : chunks_) ::operator delete(c.data);
}

// Expects 1 to kValueSize - 1 bytes. An entry with its own buffer is rewritten in place, so a
// pointer from HandOut stays valid and shows the new text. Otherwise the caller should not keep e:
// the entry may have moved.
void EntryMap::Assign(Entry* e, std::string_view value) {
    char* text;
    if (e->state & kOwnBuffer) {
        text = e->OwnBuffer();
    } else if (value.size() < size_t{e->room} * 8) {
        text = e->Room();
    } else {
        text = Relocate(e, value)->Room();
    }
    CopyBytes(text, value.data(), value.size());
    // The text is complete before a compaction can start, since that copies the records as they
    // are.
    text[value.size()] = '\0';
    // Stubs and moved-out records must not grow the arena without end.
    if (deadBytes_ > 16384 && deadBytes_ > liveBytes_) Compact();
    Checked();
}

// Gives the entry a larger record and returns it with the text still to be written by Assign. The
// slot is redirected in place, since hash and key stay the same.
EntryMap::Entry* EntryMap::Relocate(Entry* e, std::string_view value) {
    Slot* slot = SlotOf(e);
    // Room for the new text and 8 bytes more, so that a value that keeps
    // growing moves seldom.
    size_t room = std::min<size_t>((value.size() + 8) / 8 + 1, kValueSize / 8);
    size_t size = RecordSize(e->keyLength, room);
    char* record;
    uint32_t ref = Allocate(size, &record);
    Entry* moved = reinterpret_cast<Entry*>(record);
    moved->hash = e->hash;
    moved->keyLength = e->keyLength;
    moved->room = static_cast<uint8_t>(room);
    moved->state = kRelocated;
    CopyBytes(moved->Room() + room * 8, e->Key().data(), e->keyLength);
    // The old record stays where the entry is in the order, pointing on.
    e->state = static_cast<uint8_t>((e->state & kRelocated) | kMoved);
    memcpy(e->Room(), &ref, sizeof ref);
    size_t old = RecordSize(e->keyLength, e->room);
    liveBytes_ += size - old;
    deadBytes_ += old;
    if (slot != nullptr) slot->ref = ref;
    return moved;
}

bool EntryMap::Holds(const Entry* e, std::string_view value) {
    // The stored text and its terminator fit their buffer, so a value that
    // does not fit it cannot be the stored one; one that fits is compared
    // with its terminator, all within the buffer.
    size_t size = e->state & kOwnBuffer ? kValueSize : size_t{e->room} * 8;
    if (value.size() >= size) return false;
    const char* text = e->Value();
    return SameBytes(text, value.data(), value.size()) && text[value.size()] == '\0';
}

// The first call moves the value to a full-size buffer and later calls return the same one. The
// pointer therefore survives assignments and compaction, and ends when the entry is erased or the
// map cleared or destroyed.
const char* EntryMap::HandOut(Entry* e) {
    if (!(e->state & kOwnBuffer)) MoveToOwnBuffer(e);
    Checked();
    return e->OwnBuffer();
}

void EntryMap::MoveToOwnBuffer(Entry* e) {
    char* buffer = new char[kValueSize]();
    // The text must be copied out before the next line overwrites the start of the room with the
    // buffer's address.
    strcpy(buffer, e->Room());  // the room always holds a terminated text
    memcpy(e->Room(), &buffer, sizeof buffer);
    e->state |= kOwnBuffer;
    ++ownBuffers_;
}

// The capacity must be a power of two, for the mask and the shift: 16 slots give a shift of 28.
// Records do not move, and keys are not compared because the old table holds no duplicates.
void EntryMap::Rehash(size_t capacity) {
    std::vector<Slot> old(capacity, Slot{kEmpty, 0});
    old.swap(slots_);
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(capacity));
    size_t mask = capacity - 1;
    occupied_ = 0;
    for (const Slot& s : old) {
        if (s.ref == kEmpty || s.ref == kTombstone) continue;
        size_t i = Home(s.hash);
        while (slots_[i].ref != kEmpty) i = (i + 1) & mask;
        slots_[i] = s;
        ++occupied_;
    }
}

// Copies the present records, in entry order, into fresh chunks and drops
// the old ones, stubs included. Values in buffers of their own stay where
// they are.
void EntryMap::Compact() {
    std::vector<Chunk> old;
    old.swap(chunks_);
    std::vector<Slot> slots(slots_.size(), Slot{kEmpty, 0});
    size_t mask = slots.size() - 1;
    liveBytes_ = 0;
    // At would look in chunks_, which is now being filled with the copies, so old references need
    // their own lookup.
    auto at = [&old](uint32_t ref) {
        return reinterpret_cast<Entry*>(old[ref >> kOffsetBits].data +
                                        (size_t{ref} & ((1u << kOffsetBits) - 1)) * 8);
    };
    for (const Chunk& c : old) {
        for (char* p = c.data; p < c.data + c.used;) {
            Entry* e = reinterpret_cast<Entry*>(p);
            p += RecordSize(e->keyLength, e->room);
            // Relocated records are skipped here because their stub leads to them. Copying them
            // where they lie would change the entry order and store them twice.
            if (e->state & (kRemoved | kRelocated)) continue;
            while (e->state & kMoved) e = at(e->MovedTo());
            if (e->state & kRemoved) continue;
            size_t size = RecordSize(e->keyLength, e->room);
            char* record;
            uint32_t ref = Allocate(size, &record);
            memcpy(record, e, size);
            // The copies take the place of stubs, so only the buffer bit still applies; the
            // buffer's address came along with the record's bytes.
            reinterpret_cast<Entry*>(record)->state &= kOwnBuffer;
            liveBytes_ += size;
            size_t i = Home(e->hash);
            while (slots[i].ref != kEmpty) i = (i + 1) & mask;
            slots[i] = Slot{ref, e->hash};
        }
    }
    for (const Chunk& c : old) ::operator delete(c.data);
    slots_.swap(slots);
    // The new table has no tombstones, so its occupied slots are exactly the live entries.
    occupied_ = live_;
    deadBytes_ = 0;
}

// ---- Invariants ----

std::string EntryMap::CheckInvariants() const {
    // Records, first by where they start, so that a stub's reference can be
    // tested before it is followed. The walk meets them in the order of
    // their references, so the lists below are sorted.
    std::vector<uint32_t> starts;
    auto indexOf = [](const std::vector<uint32_t>& sorted, uint32_t ref) {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), ref);
        return it != sorted.end() && *it == ref ? static_cast<size_t>(it - sorted.begin())
                                                : SIZE_MAX;
    };
    for (size_t n = 0; n < chunks_.size(); ++n) {
        const Chunk& c = chunks_[n];
        if (c.used > c.size) return "chunk " + std::to_string(n) + " used past its size";
        for (uint32_t at = 0; at < c.used;) {
            // The header must lie within the used bytes before its key length and room can be read
            // for the size.
            if (at + sizeof(Entry) > c.used) return "a record cut at the end of a chunk";
            const Entry* e = reinterpret_cast<const Entry*>(c.data + at);
            size_t size = RecordSize(e->keyLength, e->room);
            if (e->room == 0 || at + size > c.used) return "a record past the end of its chunk";
            starts.push_back(static_cast<uint32_t>((n << kOffsetBits) | (at / 8)));
            at += static_cast<uint32_t>(size);
        }
    }
    constexpr uint8_t kKnown = kOwnBuffer | kRemoved | kMoved | kRelocated | kMarked;
    size_t live = 0, own = 0, liveBytes = 0, deadBytes = 0, inAppend = 0;
    std::vector<int> reached(starts.size(), 0);  // stubs that point to each record
    std::vector<uint32_t> relocated, indexed;
    for (size_t n = 0; n < chunks_.size(); ++n) {
        const Chunk& c = chunks_[n];
        for (uint32_t at = 0; at < c.used;) {
            const Entry* e = reinterpret_cast<const Entry*>(c.data + at);
            const uint32_t ref = static_cast<uint32_t>((n << kOffsetBits) | (at / 8));
            const size_t size = RecordSize(e->keyLength, e->room);
            const bool appended =
                appended_ > 0 && (n > appendChunk_ || (n == appendChunk_ && at >= appendOffset_));
            at += static_cast<uint32_t>(size);
            if (e->state & ~kKnown) return "unknown state bits";
            if (e->hash != HashOf(e->Key())) return "a record's hash is not its key's";
            if (e->state & kRelocated) relocated.push_back(ref);
            if (appended && e->state != 0) return "an appended record changed before Index";
            inAppend += appended;
            if (e->state & kMoved) {
                if (e->state & (kRemoved | kOwnBuffer)) return "a stub removed or with a buffer";
                uint32_t to = e->MovedTo();
                size_t targetAt = indexOf(starts, to);
                if (targetAt == SIZE_MAX) return "a stub points to no record";
                // A move always allocates after the record it leaves, so a valid stub points
                // forward, and a chain of stubs cannot loop.
                if (to <= ref) return "a stub points backward";
                const Entry* target = At(to);
                // The target may also be merely removed: Drop clears kRelocated when a moved entry
                // is erased, while its stub stays until compaction.
                if (!(target->state & (kRelocated | kRemoved)) || target->hash != e->hash ||
                    target->Key() != e->Key())
                    return "a stub points to a record that is not its entry's";
                ++reached[targetAt];
                deadBytes += size;
                continue;
            }
            if (e->state & kRemoved) {
                if (e->state != kRemoved) return "a removed record with other state bits";
                deadBytes += size;
                continue;
            }
            ++live;
            liveBytes += size;
            const char* value = e->Value();
            size_t capacity = e->state & kOwnBuffer ? kValueSize : size_t{e->room} * 8;
            if (e->state & kOwnBuffer) ++own;
            if (value == nullptr || memchr(value, '\0', capacity) == nullptr || value[0] == '\0')
                return "a value that is empty or not terminated within its room";
            // Appended records have no slot before Index, so the table is checked against the
            // others only.
            if (!appended) indexed.push_back(ref);
        }
    }
    for (uint32_t ref : relocated)
        if (reached[indexOf(starts, ref)] != 1)
            return "a relocated record that is not reached by one stub";
    if (inAppend != appended_) return "the appended count is not the records after Index";
    if (live != live_) return "the live count is not the present records";
    if (own != ownBuffers_) return "the count of own buffers is off";
    if (liveBytes != liveBytes_ || deadBytes != deadBytes_) return "the byte counts are off";

    // The table.
    if (slots_.empty()) {
        if (shift_ != 32 || occupied_ != 0 || !indexed.empty()) return "no table, yet entries";
        return "";
    }
    if (!std::has_single_bit(slots_.size()) ||
        shift_ != 32 - static_cast<unsigned>(std::countr_zero(slots_.size())))
        return "the table's size and shift disagree";
    std::vector<bool> slotted(indexed.size(), false);
    size_t occupied = 0, slots = 0;
    const size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (slot.ref == kEmpty) continue;
        ++occupied;
        if (slot.ref == kTombstone) continue;
        size_t record = indexOf(indexed, slot.ref);
        if (record == SIZE_MAX) return "a slot refers to no present record";
        if (slotted[record]) return "two slots refer to one record";
        slotted[record] = true;
        ++slots;
        if (slot.hash != At(slot.ref)->hash) return "a slot's hash is not its record's";
        // A lookup stops at the first empty slot, so one between home and here would hide this
        // record.
        for (size_t j = Home(slot.hash); j != i; j = (j + 1) & mask)
            if (slots_[j].ref == kEmpty) return "an empty slot between a record's home and slot";
    }
    if (occupied != occupied_) return "the occupied count is off";
    if (occupied_ >= slots_.size()) return "no empty slot ends a probe";
    if (slots != indexed.size()) return "a present record without a slot";
    for (uint32_t ref : indexed) {
        const Entry* e = At(ref);
        // Also catches two present records with one key, since Find can return only one of them.
        if (Find(e->Key(), e->hash) != e) return "a key found elsewhere than its record";
    }
    return "";
}

bool EntryMap::InvariantsHold() const {
    std::string broken = CheckInvariants();
    if (!broken.empty()) fprintf(stderr, "EntryMap: %s\n", broken.c_str());
    return broken.empty();
}

void EntryMap::Checked() const {
    // The check walks all records and slots, so it runs only when checking_ is set, and not at all
    // in builds that define NDEBUG. CheckInvariants calls only const lookups that do not come back
    // here.
    assert(!checking_.load(std::memory_order_relaxed) || InvariantsHold());
}
