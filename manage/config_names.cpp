// The names and values a store takes: the one place that says so, which the
// store's calls, cfgtool and its lint all ask.
#include "config.h"

namespace {

bool HasLineBreak(std::string_view text) {
    // Not memchr: an empty view may hold a null pointer, which memchr must not get.
    return text.find_first_of("\r\n") != std::string_view::npos;
}

bool SpaceAtEnd(std::string_view name) {
    return name.front() == ' ' || name.back() == ' ';
}

}  // namespace

std::optional<std::string> CConfig::LookupRefusal(std::string_view section, std::string_view key) {
    if (section.empty()) return "empty section name";
    if (key.empty()) return "empty key";
    if (section.size() + key.size() > kMaxName - 1)
        return "section and key together " + std::to_string(section.size() + key.size()) +
               " bytes, the library takes at most " + std::to_string(kMaxName - 1);
    return std::nullopt;
}

std::optional<std::string> CConfig::SetRefusal(std::string_view section, std::string_view key,
                                               std::string_view value) {
    if (auto why = LookupRefusal(section, key)) return why;
    // A line break would inject lines into the file.
    if (HasLineBreak(section)) return "a line break in the section name";
    if (HasLineBreak(key)) return "a line break in the key";
    if (HasLineBreak(value)) return "a line break in the value";
    if (value.size() > kMaxValue)
        return "value of " + std::to_string(value.size()) + " bytes, the library takes at most " +
               std::to_string(kMaxValue);
    // What the file would read back as another name, or not at all.
    if (section.find('/') != std::string_view::npos) return "\"/\" in the section name";
    if (section.find_first_of("[]") != std::string_view::npos)
        return "\"[\" or \"]\" in the section name: the file would hold a header the library "
               "ignores";
    if (SpaceAtEnd(section)) return "a space at an end of the section name: the file would lose it";
    if (key.find('=') != std::string_view::npos)
        return "\"=\" in the key: the file would read back split at it";
    if (key.front() == '[')
        return "key starts with \"[\": the file would read the line as a header";
    if (SpaceAtEnd(key)) return "a space at an end of the key: the file would lose it";
    return std::nullopt;
}
