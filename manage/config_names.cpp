// The names and values a store takes: the one place that says so, which the
// store's calls, cfgtool and its lint all ask.
#include <array>
#include <cstdint>

#include "basalt_port.h"
#include "config.h"

namespace {

// The bytes the rule looks for, found in one pass over a name: SetString
// asks at every call.
enum : uint8_t { kBreak = 1, kSlash = 2, kBracket = 4, kEquals = 8 };

constexpr std::array<uint8_t, 256> kKinds = [] {
    std::array<uint8_t, 256> kinds{};
    kinds['\r'] = kinds['\n'] = kBreak;
    kinds['/'] = kSlash;
    kinds['['] = kinds[']'] = kBracket;
    kinds['='] = kEquals;
    return kinds;
}();

unsigned WalkKinds(std::string_view name) {
    unsigned found = 0;
    for (char c : name) found |= kKinds[static_cast<unsigned char>(c)];
    return found;
}

// Whether every byte that kKinds gives a kind is one of Set.
template <char... Set>
constexpr bool Covers() {
    for (int c = 1; c < 256; ++c)
        if (kKinds[c] != 0 && ((static_cast<char>(c) != Set) && ...)) return false;
    return true;
}

// Names rarely hold any of Set: one quick look saves the walk.
template <char... Set>
unsigned KindsAmong(std::string_view name) {
    static_assert(Covers<Set...>(), "the quick look must see every byte the walk gives a kind");
    return port::HoldsAnyOf<Set...>(name.data(), name.size()) ? WalkKinds(name) : 0;
}

unsigned KindsIn(std::string_view name) {
    return KindsAmong<'\r', '\n', '/', '[', ']', '='>(name);
}

bool SpaceAtEnd(std::string_view name) {
    return name.front() == ' ' || name.back() == ' ';
}

}  // namespace

std::optional<std::string> CConfig::LookupRefusal(std::string_view section, std::string_view key) {
    if (LookupTakes(section, key)) return std::nullopt;
    if (section.empty()) return "empty section name";
    if (key.empty()) return "empty key";
    return "section and key together " + std::to_string(section.size() + key.size()) +
           " bytes, the library takes at most " + std::to_string(kMaxName - 1);
}

std::optional<std::string> CConfig::SetRefusal(std::string_view section, std::string_view key,
                                               std::string_view value) {
    if (!LookupTakes(section, key)) return LookupRefusal(section, key);
    const unsigned inSection = KindsIn(section), inKey = KindsIn(key);
    // A line break would inject lines into the file.
    if (inSection & kBreak) return "a line break in the section name";
    if (inKey & kBreak) return "a line break in the key";
    if (auto why = ValueRefusal(value)) return why;
    // What the file would read back as another name, or not at all.
    if (inSection & kSlash) return "\"/\" in the section name";
    if (inSection & kBracket)
        return "\"[\" or \"]\" in the section name: the file would hold a header the library "
               "ignores";
    if (SpaceAtEnd(section)) return "a space at an end of the section name: the file would lose it";
    if (inKey & kEquals) return "\"=\" in the key: the file would read back split at it";
    if (key.front() == '[')
        return "key starts with \"[\": the file would read the line as a header";
    if (SpaceAtEnd(key)) return "a space at an end of the key: the file would lose it";
    return std::nullopt;
}

std::optional<std::string> CConfig::ValueRefusal(std::string_view value) {
    if (ValueTakes(value)) return std::nullopt;
    if (HoldsLineBreak(value)) return "a line break in the value";
    return "value of " + std::to_string(value.size()) + " bytes, the library takes at most " +
           std::to_string(kMaxValue);
}

std::optional<std::string> CConfig::FileRefusal(std::string_view section, std::string_view key,
                                                std::string_view value) {
    if (auto why = SetRefusal(section, key, value)) return why;
    if (value.empty()) return "an empty value: the file would give no entry back";
    if (KindsIn(key) & kSlash)
        return "\"/\" in the key: the library would ignore the line when it reads the file";
    return std::nullopt;
}
