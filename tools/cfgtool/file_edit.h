// In-place edits of a configuration text: set, unset and merge change only
// the lines of the entries they change and keep every other byte. Lines are
// found through the library's own parser, so the editor agrees with what the
// library reads; the result is parsed again and must read back as asked.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parse_observer.h"

// One line, or one piece of a line cut at the parser's limit, as the
// library's parser saw it.
struct TextLine {
    size_t number;      // as the library counts lines, from 1
    size_t begin, end;  // the piece's bytes in the text
    size_t next;        // where the next line starts, after this line's end
    LineOutcome outcome;
    std::string section, key;  // the current section; the key of entry lines
    std::string value;         // Entry and Duplicate
};

// The lines of text up to its first NUL, which ends what the library reads.
std::vector<TextLine> ScanText(const std::string& text);

// What the library reads from a text: (section, key) -> value.
using Entries = std::map<std::pair<std::string, std::string>, std::string>;
Entries EntriesOf(const std::vector<TextLine>& lines);

struct Edit {
    enum class Kind { Set, UnsetKey, UnsetSection };
    Kind kind;
    std::string section, key, value;
};

struct EditOutcome {
    std::string text;                    // the edited text
    bool changed = false;                // text differs from the one given
    std::optional<std::string> missing;  // an unset found nothing: what
    std::optional<std::string> refused;  // the result would not read back: why
};

// Applies edits in order to text. Set writes into the key's own line, or
// adds "KEY = VALUE" after the last entry line of the section's last group,
// or a new section at the end; unset removes every line of the key, or the
// section's headers and the entry lines under them.
EditOutcome ApplyEdits(const std::string& text, const std::vector<Edit>& edits);
