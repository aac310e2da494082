#include "entry_map.h"

#include <functional>

namespace {
size_t HashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

size_t EntryMap::Probe(std::string_view key, size_t hash) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        uint32_t slot = slots_[i];
        if (slot == kEmpty) return i;
        if (slot == kRemoved) continue;
        const Entry& e = entries_[slot - 1];
        if (e.hash == hash && e.key == key) return i;
    }
}

char* EntryMap::Find(std::string_view key) const {
    if (live_ == 0) return nullptr;
    uint32_t slot = slots_[Probe(key, HashOf(key))];
    return slot == kEmpty ? nullptr : entries_[slot - 1].value.get();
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
    while (slots_[i] != kEmpty && slots_[i] != kRemoved) i = (i + 1) & mask;
    if (slots_[i] == kEmpty) ++occupied_;
    entries_.push_back(Entry{std::string(key), std::make_unique<char[]>(kValueSize), hash});
    slots_[i] = static_cast<uint32_t>(entries_.size());
    ++live_;
    return entries_.back().value.get();
}

bool EntryMap::Erase(std::string_view key) {
    if (live_ == 0) return false;
    size_t i = Probe(key, HashOf(key));
    if (slots_[i] == kEmpty) return false;
    Entry& e = entries_[slots_[i] - 1];
    e.value.reset();
    e.key = std::string();
    slots_[i] = kRemoved;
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
    slots_.assign(capacity, kEmpty);
    size_t mask = capacity - 1;
    for (size_t n = 0; n < entries_.size(); ++n) {
        if (!entries_[n].value) continue;
        size_t i = entries_[n].hash & mask;
        while (slots_[i] != kEmpty) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(n + 1);
    }
    occupied_ = live_;
}

// Drops the holes left by removed entries, keeping the order.
void EntryMap::Compact() {
    size_t kept = 0;
    for (size_t n = 0; n < entries_.size(); ++n)
        if (entries_[n].value) entries_[kept++] = std::move(entries_[n]);
    entries_.resize(kept);
    Rebuild(slots_.size());
}
