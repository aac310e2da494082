#include "entry_map.h"

#include <cstring>
#include <functional>

namespace {
size_t HashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
// The slot's index comes from the low bits of the hash, the tag from the high ones.
uint32_t TagOf(size_t hash) {
    return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32);
}
}  // namespace

size_t EntryMap::Probe(std::string_view key, size_t hash) const {
    size_t mask = slots_.size() - 1;
    uint32_t tag = TagOf(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.index == kEmpty) return i;
        if (slot.index == kRemoved || slot.tag != tag) continue;
        if (entries_[slot.index - 1].Key() == key) return i;
    }
}

char* EntryMap::Find(std::string_view key) const {
    if (live_ == 0) return nullptr;
    uint32_t index = slots_[Probe(key, HashOf(key))].index;
    return index == kEmpty ? nullptr : entries_[index - 1].block.get();
}

char* EntryMap::Insert(std::string_view key) {
    // Keep at most three quarters of the slots occupied.
    if ((occupied_ + 1) * 4 > slots_.size() * 3) {
        size_t capacity = slots_.empty() ? 16 : slots_.size();
        while ((live_ + 1) * 2 > capacity) capacity *= 2;
        Rebuild(capacity);
    }
    size_t hash = HashOf(key);
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].index != kEmpty && slots_[i].index != kRemoved) i = (i + 1) & mask;
    if (slots_[i].index == kEmpty) ++occupied_;

    std::unique_ptr<char[]> block(new char[kValueSize + key.size()]);
    memset(block.get(), 0, kValueSize);
    memcpy(block.get() + kValueSize, key.data(), key.size());
    entries_.push_back(Entry{std::move(block), key.size(), hash});
    slots_[i] = Slot{static_cast<uint32_t>(entries_.size()), TagOf(hash)};
    ++live_;
    return entries_.back().block.get();
}

bool EntryMap::Erase(std::string_view key) {
    if (live_ == 0) return false;
    size_t i = Probe(key, HashOf(key));
    if (slots_[i].index == kEmpty) return false;
    entries_[slots_[i].index - 1].block.reset();
    slots_[i].index = kRemoved;
    --live_;
    if (entries_.size() > 32 && entries_.size() > 2 * live_) Compact();
    return true;
}

void EntryMap::Clear() {
    entries_.clear();
    slots_.clear();
    live_ = 0;
    occupied_ = 0;
}

void EntryMap::Rebuild(size_t capacity) {
    slots_.assign(capacity, Slot{kEmpty, 0});
    size_t mask = capacity - 1;
    for (size_t n = 0; n < entries_.size(); ++n) {
        const Entry& e = entries_[n];
        if (!e.block) continue;
        size_t i = e.hash & mask;
        while (slots_[i].index != kEmpty) i = (i + 1) & mask;
        slots_[i] = Slot{static_cast<uint32_t>(n + 1), TagOf(e.hash)};
    }
    occupied_ = live_;
}

// Drops the holes left by removed entries, keeping the order.
void EntryMap::Compact() {
    size_t kept = 0;
    for (size_t n = 0; n < entries_.size(); ++n) {
        if (!entries_[n].block) continue;
        // Never move an entry onto itself: a self-moved member may come out empty.
        if (kept != n) entries_[kept] = std::move(entries_[n]);
        ++kept;
    }
    entries_.resize(kept);
    Rebuild(slots_.size());
}
