// The entry map of a store: compound key -> 256-byte value buffer, walked in
// the order of insertion (a removed entry leaves the order, a new one joins
// at its end). Value buffers never move while their entry exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class EntryMap {
public:
    static constexpr size_t kValueSize = 256;

    // The value buffer of key, or null.
    char* Find(std::string_view key) const;
    // Adds key, which must be absent, with a zero-filled value buffer.
    char* Insert(std::string_view key);
    // Removes key and frees its buffer; false when it was absent.
    bool Erase(std::string_view key);
    void Clear();
    size_t Size() const { return live_; }

    // Calls f(key, value) for every entry in entry order.
    template <class F>
    void ForEach(F&& f) const {
        for (const Entry& e : entries_)
            if (e.block) f(e.Key(), static_cast<const char*>(e.block.get()));
    }

private:
  // One allocation per entry: the value buffer, then the key's bytes.
  struct Entry {
      std::unique_ptr<char[]> block;  // null once removed
      size_t keyLength;
      size_t hash;
      std::string_view Key() const { return {block.get() + kValueSize, keyLength}; }
  };
  // A slot keeps part of the hash, so that a probe looks at an entry only
  // when that part matches.
  struct Slot {
      uint32_t index;  // into entries_ + 1, or kEmpty, or kRemoved
      uint32_t tag;
  };
    static constexpr uint32_t kEmpty = 0;
    static constexpr uint32_t kRemoved = UINT32_MAX;

    // The slot that holds key, or the first empty slot of its probe.
    size_t Probe(std::string_view key, size_t hash) const;
    void Rebuild(size_t capacity);
    void Compact();

    std::vector<Entry> entries_;  // in entry order, with holes where entries left
    std::vector<Slot> slots_;     // open addressing
    size_t live_ = 0;             // entries present
    size_t occupied_ = 0;         // slots not empty, removed ones included
};
