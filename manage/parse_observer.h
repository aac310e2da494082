// What the parser made of each line of a text, for tools that explain why a
// setting does not take. The parser reports only when an observer is given.
#pragma once

#include <cstddef>
#include <string_view>

enum class LineOutcome {
    Entry,             // taken as a value
    Header,            // taken as the new current section (possibly empty)
    Blank,             // an empty line
    HeaderOpenAgain,   // ignored header: a second "["
    HeaderNoClose,     // ignored header: no "]"
    HeaderCloseAgain,  // ignored header: more than one "]"
    HeaderSlash,       // ignored header: a "/"
    NoSection,         // ignored entry: no current section
    NoEquals,          // ignored: no "="
    KeySlash,          // ignored entry: "/" before the "="
    EmptyKey,          // ignored entry
    EmptyValue,        // ignored entry
    ValueTooLong,      // ignored entry: value of 256 bytes or more
    Duplicate,         // ignored entry: the key came earlier in the text
};

struct ParsedLine {
    size_t number;          // 1-based, counted by line ends; pieces of a cut line share it
    bool cut;               // the line ran past 1023 bytes and was cut, here or before
    std::string_view text;  // the bytes of this line or piece
    LineOutcome outcome;
    std::string_view section;  // Header, Entry, Duplicate: the section
    std::string_view key;      // Entry, Duplicate, and entries refused for their value
};

class ParseObserver {
  public:
    virtual ~ParseObserver() = default;
    virtual void OnLine(const ParsedLine& line) = 0;
};
