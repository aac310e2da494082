// Reads a fuzz input from front to back: a text ends at a single backslash
// (a doubled one stands for itself), a number takes one byte or four, and
// an input that runs out reads as zeros. Seeds stay writable by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzzcheck {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool Empty() const { return at_ == end_; }

    uint8_t Byte() { return Empty() ? 0 : *at_++; }

    // A number from lo to hi (at most 256 apart), from one byte.
    int Range(int lo, int hi) { return lo + Byte() % (hi - lo + 1); }

    bool Flag() { return (Byte() & 1) != 0; }

    int32_t Int32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
        int32_t out;
        memcpy(&out, &value, sizeof out);
        return out;
    }

    // The bytes up to the next single backslash, or the end; at most max.
    std::string Text(size_t max) {
        std::string out;
        while (!Empty() && out.size() < max) {
            char c = static_cast<char>(*at_++);
            if (c == '\\') {
                if (Empty() || *at_ != '\\') break;
                ++at_;
            }
            out.push_back(c);
        }
        return out;
    }

  private:
    const uint8_t* at_;
    const uint8_t* end_;
};

}  // namespace fuzzcheck
