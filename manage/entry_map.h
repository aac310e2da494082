// The entry map of a store: compound key -> value text, walked in the order
// of insertion (a removed entry leaves the order, a new one joins at its end).
//
// Entries are records in an arena, one after the other in entry order: a
// small header, the room for the value, then the key. A value there takes
// about its own size. Its address is handed out with HandOut only: from then
// on the value lives in a 256-byte buffer of its own, which never moves and
// is freed only with its entry, so that the address stays valid and shows
// every later update. Until then a value that outgrows its room moves with
// its key to a new record at the end of the arena, and the old record stays
// as a stub that tells the walk where the entry went, so that the order
// holds. Records themselves may move (the arena is compacted after many
// removals and moves), so nothing but HandOut's result may be kept.
//
// Not thread-safe: the store's lock guards every call. The const calls
// (Find, ForEach, Holds, HandedOut, Size) change no memory, so readers may
// make them together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cfgsvc.h"

class EntryMap {
  public:
    static constexpr size_t kValueSize = CFG_VALUE_SIZE;  // a value with its terminator

    // A record of the arena. Valid until the next Insert, Erase or Clear.
    struct Entry {
        uint32_t hash;
        uint16_t keyLength;
        uint8_t room;   // value room in the record, in units of 8 bytes
        uint8_t state;  // kOwnBuffer, kRemoved, ...
        // followed by the value room, then the key's bytes
        char* Room() { return reinterpret_cast<char*>(this + 1); }
        const char* Room() const { return reinterpret_cast<const char*>(this + 1); }
        std::string_view Key() const { return {Room() + room * 8, keyLength}; }
        char* OwnBuffer() const {
            char* buffer;
            memcpy(&buffer, Room(), sizeof buffer);
            return buffer;
        }
        const char* Value() const { return state & kOwnBuffer ? OwnBuffer() : Room(); }
        uint32_t MovedTo() const {
            uint32_t ref;
            memcpy(&ref, Room(), sizeof ref);
            return ref;
        }
    };

    // The hash that Find, Insert and Erase take, computed by the caller, so
    // that it can be done before the store's lock is taken. It is made of the
    // hashes of the two parts of the key, split at its first "/", so that a
    // caller who holds the parts (a section without "/" and a key) need not
    // join them: HashOf("s/k") == Combine(PartHash("s"), PartHash("k")).
    static uint32_t HashOf(std::string_view key);
    // With found, also tells from the same reads whether part holds a "/"
    // (kHasSlash).
    static constexpr unsigned kHasSlash = 1;
    static uint64_t PartHash(std::string_view part, unsigned* found = nullptr);
    static uint32_t Combine(uint64_t section, uint64_t key);

    EntryMap() = default;
    ~EntryMap();
    EntryMap(const EntryMap&) = delete;
    EntryMap& operator=(const EntryMap&) = delete;

    // The entry of key, or null.
    Entry* Find(std::string_view key, uint32_t hash) const;
    // The entry of the key section + "/" + key, or null.
    Entry* Find(std::string_view section, std::string_view key, uint32_t hash) const;
    // Adds key (at most 65535 bytes) with value (1 to 255 bytes) at the end
    // of the order, unless key is present: then nothing changes and the
    // result is false.
    [[nodiscard]] bool Insert(std::string_view key, uint32_t hash, std::string_view value);
    // Adds key with value at the end of the order without looking it up:
    // the way to fill a map in bulk. No other call may come before Index,
    // which looks all such entries up at once and drops each one whose key
    // came before, in the map or among them.
    void Append(std::string_view key, uint32_t hash, std::string_view value);
    void Index();
    // Removes e.
    void Erase(Entry* e);
    void Clear();
    size_t Size() const { return live_; }

    // Whether the value of e is value, byte for byte.
    static bool Holds(const Entry* e, std::string_view value);
    // Replaces the value of e with value (1 to 255 bytes), in place when it
    // fits.
    void Assign(Entry* e, std::string_view value);
    // The value's lasting address (see above).
    const char* HandOut(Entry* e);
    // HandOut's result for e when it was handed out before, otherwise null;
    // changes nothing.
    static const char* HandedOut(const Entry* e) {
        return e->state & kOwnBuffer ? e->OwnBuffer() : nullptr;
    }

    // A mark the caller may set on an entry and read back, to remember a
    // check of its own. It holds while the entry stays in its record: a
    // move of the record (a grown value, a compaction) clears it.
    static bool Marked(const Entry* e) { return e->state & kMarked; }
    static void Mark(Entry* e) { e->state |= kMarked; }

    // "" when the map's invariants hold, else the first one that does not:
    // every chunk is a run of whole records; a stub points forward to a
    // relocated record of its key, which no other stub reaches; every
    // indexed present record has the one slot that probing from its home
    // finds, with its hash, and no slot refers to anything else; the walk
    // meets as many entries as the live count, and the counts of slots,
    // own buffers and bytes agree with the records. O(n).
    std::string CheckInvariants() const;
    // In builds with assertions on, while set, every change of any map
    // asserts CheckInvariants() afterwards; other builds compile the check
    // out. For tests and fuzz targets.
    static void CheckAfterEveryChange(bool on) { checking_.store(on, std::memory_order_relaxed); }

    // Calls f(key, value) for every entry in entry order.
    template <class F>
    void ForEach(F&& f) const {
        for (const Chunk& c : chunks_) {
            for (const char* p = c.data; p < c.data + c.used;) {
                const Entry* e = reinterpret_cast<const Entry*>(p);
                p += RecordSize(e->keyLength, e->room);
                if (e->state & (kRemoved | kRelocated)) continue;
                while (e->state & kMoved) e = At(e->MovedTo());
                if (!(e->state & kRemoved)) f(e->Key(), e->Value());
            }
        }
    }

  private:
    static constexpr uint8_t kOwnBuffer = 1;
    static constexpr uint8_t kRemoved = 2;
    static constexpr uint8_t kMoved = 4;      // a stub: the entry went to MovedTo()
    static constexpr uint8_t kRelocated = 8;  // reached through a stub, not in place
    static constexpr uint8_t kMarked = 16;    // the caller's (see Mark)

    // The arena grows by chunks that never move. A reference to a record is
    // its chunk's number and its offset there in units of 8 bytes.
    static constexpr unsigned kOffsetBits = 15;
    static constexpr size_t kMaxChunk = size_t{8} << kOffsetBits;  // 256 KiB
    static constexpr size_t kFirstChunk = 4096;
    struct Chunk {
        char* data;
        uint32_t size;
        uint32_t used;
    };

    // Open addressing with linear probing; a slot keeps the whole hash, so a
    // probe looks at a record only when the hashes match.
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr uint32_t kTombstone = UINT32_MAX - 1;
    struct Slot {
        uint32_t ref;
        uint32_t hash;
    };

    static size_t RecordSize(size_t keyLength, size_t room) {
        return (sizeof(Entry) + room * 8 + keyLength + 7) & ~size_t{7};
    }
    Entry* At(uint32_t ref) const {
        return reinterpret_cast<Entry*>(chunks_[ref >> kOffsetBits].data +
                                        (size_t{ref} & ((1u << kOffsetBits) - 1)) * 8);
    }
    size_t Home(uint32_t hash) const { return hash >> shift_; }
    // Room for a record of size bytes at the end of the arena; its reference.
    uint32_t Allocate(size_t size, char** record);
    // A new record for key and value at the end of the arena; its reference.
    uint32_t AddRecord(std::string_view key, uint32_t hash, std::string_view value);
    // Puts ref into the table unless its key is there already.
    bool Place(uint32_t ref, const Entry* e);
    void Drop(Entry* e);
    void MoveToOwnBuffer(Entry* e);
    // Moves e to a new record with room for value; the new record.
    Entry* Relocate(Entry* e, std::string_view value);
    // The slot that refers to e.
    Slot* SlotOf(const Entry* e);
    void Rehash(size_t capacity);
    void Compact();
    void FreeAll();
    // CheckInvariants, told on stderr; true when they hold.
    bool InvariantsHold() const;
    void Checked() const;

    static inline std::atomic<bool> checking_{false};

    std::vector<Chunk> chunks_;
    std::vector<Slot> slots_;
    unsigned shift_ = 32;     // 32 - log2(slots_.size())
    size_t live_ = 0;         // entries present
    size_t occupied_ = 0;     // slots not empty, tombstones included
    size_t ownBuffers_ = 0;   // values in buffers of their own
    size_t liveBytes_ = 0;    // bytes of the arena held by present entries
    size_t deadBytes_ = 0;    // bytes of the arena held by removed ones
    size_t appended_ = 0;     // entries added by Append and not yet indexed
    size_t appendChunk_ = 0;  // where the first of them is
    uint32_t appendOffset_ = 0;
};
