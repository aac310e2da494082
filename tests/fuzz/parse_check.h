// The round trip of the configuration text, checked on arbitrary bytes:
// parse, compare with a model of the format, save, check the bytes of the
// saved file, parse them again and compare. Shared by the fuzz target and
// the test that replays its corpus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "parse_observer.h"
#include "test_files.h"

namespace fuzzcheck {

// (section, key) -> value.
using Entries = std::map<std::pair<std::string, std::string>, std::string>;

constexpr size_t kMaxLine = 1023;

inline std::string_view Trim(std::string_view text) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// The format as documented, written for clarity rather than speed: lines cut
// at CR, LF, CR LF, LF CR, a NUL or 1023 bytes; headers "[" with no further
// "[", one "]" and no "/"; entries split at the first "=".
inline Entries ModelParse(const char* text) {
    Entries out;
    std::string section;
    const char* p = text;
    while (*p != '\0') {
        std::string line;
        for (;;) {
            if (line.size() == kMaxLine) break;
            char c = *p++;
            if (c == '\r' || c == '\n') {
                if (*p == (c == '\r' ? '\n' : '\r')) ++p;
                break;
            }
            line.push_back(c);
            if (*p == '\0') break;
        }
        if (!line.empty() && line[0] == '[') {
            std::string_view rest = std::string_view(line).substr(1);
            size_t opens = 0, closes = 0, slashes = 0;
            for (char c : rest) {
                opens += c == '[';
                closes += c == ']';
                slashes += c == '/';
            }
            if (opens == 0 && closes == 1 && slashes == 0)
                section = std::string(Trim(rest.substr(0, rest.find(']'))));
            continue;
        }
        if (section.empty()) continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string_view name = std::string_view(line).substr(0, equals);
        if (name.find('/') != std::string_view::npos) continue;
        std::string_view value = std::string_view(line).substr(equals + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        std::string_view key = Trim(name);
        if (key.empty() || value.empty() || value.size() > 255) continue;
        out.emplace(std::make_pair(section, std::string(key)), std::string(value));
    }
    return out;
}

// Collects the entries that the parser reports taking.
class Collector : public ParseObserver {
  public:
    void OnLine(const ParsedLine& line) override {
        if (line.outcome != LineOutcome::Entry) return;
        std::string_view key, value;
        if (CConfig::SplitCfgLine(line.text, &key, &value) != LineOutcome::Entry) {
            error = "an entry line that SplitCfgLine refuses";
            return;
        }
        if (key != line.key) error = "the reported key differs from the split key";
        if (!entries
                 .emplace(std::make_pair(std::string(line.section), std::string(key)),
                          std::string(value))
                 .second)
            error = "the same entry reported twice";
    }
    Entries entries;
    std::string error;
};

inline std::string Describe(const Entries& entries) {
    std::ostringstream out;
    for (const auto& [names, value] : entries)
        out << "  [" << names.first << "] " << names.second << " = " << value << "\n";
    return out.str();
}

inline std::string Differ(const char* what, const Entries& got, const Entries& want) {
    return std::string(what) + "\n got:\n" + Describe(got) + " want:\n" + Describe(want);
}

// The line the writer writes for one entry: "key = value", or, where that
// would be longer than the parser's line, the shortest line that reads back
// the same ("key=value", "key= value" for a value that starts with a space).
inline std::string WrittenLine(const std::string& key, const std::string& value) {
    std::string line = key + " = " + value;
    if (line.size() <= kMaxLine) return line;
    return key + (value[0] == ' ' ? "= " : "=") + value;
}

// Reads a saved file as the writer must have written it: groups of a header
// "[section]", entry lines, and one empty line, every line ended by LF, each
// section in one group. Fills entries; returns an error text or "".
inline std::string ReadWriterOutput(const std::string& text, Entries* entries) {
    std::map<std::string, int> groups;
    size_t at = 0;
    auto nextLine = [&](std::string* line) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        *line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    while (at < text.size()) {
        if (!nextLine(&line)) return "a line without LF at the end of the file";
        if (line.size() < 3 || line.front() != '[' || line.back() != ']')
            return "expected a header line, found: " + line;
        std::string section = line.substr(1, line.size() - 2);
        if (++groups[section] > 1) return "section in two groups: " + section;
        size_t count = 0;
        for (;;) {
            if (!nextLine(&line)) return "a group without its empty line";
            if (line.empty()) break;
            size_t equals = line.find('=');
            if (equals == std::string::npos || equals == 0) return "bad entry line: " + line;
            std::string key, value;
            if (equals >= 1 && line[equals - 1] == ' ' && equals + 1 < line.size() &&
                line[equals + 1] == ' ') {
                key = line.substr(0, equals - 1);
                value = line.substr(equals + 2);
            } else {
                key = line.substr(0, equals);
                value = line.substr(equals + 1);
                if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            }
            if (value.empty()) return "entry line without value: " + line;
            if (WrittenLine(key, value) != line) return "entry line not in writer form: " + line;
            if (!entries->emplace(std::make_pair(section, key), value).second)
                return "entry written twice: " + line;
            ++count;
        }
        if (count == 0) return "empty group: " + section;
    }
    return "";
}

// The whole check on one input; scratch is a file path it may overwrite.
// Returns "" or what went wrong.
inline std::string CheckParseRoundTrip(const uint8_t* data, size_t size,
                                       const std::string& scratch) {
    // The parser takes a NUL-terminated text: the input up to its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    Entries model = ModelParse(text.c_str());

    CConfig first;
    Collector parsed;
    first.ParseObserved(text.c_str(), &parsed);
    if (!parsed.error.empty()) return parsed.error;
    if (parsed.entries != model)
        return Differ("parse differs from the model", parsed.entries, model);
    if (first.GetList(nullptr, 0) != static_cast<int>(model.size())) return "entry count";
    bool bracketKey = false;
    for (const auto& [names, value] : model) {
        bracketKey = bracketKey || names.second[0] == '[';
        if (names.first.size() + names.second.size() >= 127) continue;  // beyond lookups
        const char* stored = first.GetValue(names.first.c_str(), names.second.c_str());
        if (stored == nullptr || value != stored) return "lookup of " + names.second;
    }

    // Parsing leaves the modified flag alone: an entry that no text can
    // give (a key with "/") comes and goes, so that Save writes.
    if (first.SetString("s", "k/x", "v") != 0 || first.SetString("s", "k/x", "") != 0)
        return "SetString of the marker";
    if (first.Save(scratch.c_str()) != 0) return "Save failed";
    std::string saved = ReadAll(scratch);
    Entries written;
    std::string error = ReadWriterOutput(saved, &written);
    if (!error.empty()) return "saved file: " + error;
    if (written != model) return Differ("saved file holds other entries", written, model);

    CConfig second;
    Collector reread;
    second.ParseObserved(saved.c_str(), &reread);
    if (!reread.error.empty()) return reread.error;
    Entries remodel = ModelParse(saved.c_str());
    if (reread.entries != remodel)
        return Differ("parse of the saved file differs from the model", reread.entries, remodel);
    // A key that begins with "[" is read back as a header line: the one
    // exception that parsed text can give.
    if (!bracketKey && reread.entries != model)
        return Differ("round trip lost or changed entries", reread.entries, model);
    return "";
}

}  // namespace fuzzcheck
