#include "file_edit.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "config.h"

namespace {

// Keeps every line report as offsets into the text the parser was given.
class Scanner final : public ParseObserver {
  public:
    explicit Scanner(const char* base) : base_(base) {}

    void OnLine(const ParsedLine& line) override {
        size_t begin = static_cast<size_t>(line.text.data() - base_);
        TextLine l{line.number,
                   begin,
                   begin + line.text.size(),
                   0,
                   line.outcome,
                   std::string(line.section),
                   std::string(line.key),
                   {}};
        if (line.outcome == LineOutcome::Entry || line.outcome == LineOutcome::Duplicate) {
            std::string_view key, value;
            (void)CConfig::SplitCfgLine(line.text, &key, &value);
            l.value = value;
        }
        lines_.push_back(std::move(l));
    }

    // Sets each piece's next: the first byte of the next line, or textEnd.
    std::vector<TextLine> Finish(size_t textEnd) {
        size_t next = textEnd;
        for (size_t i = lines_.size(); i-- > 0;) {
            lines_[i].next = next;
            if (i == 0 || lines_[i - 1].number != lines_[i].number) next = lines_[i].begin;
        }
        return std::move(lines_);
    }

  private:
    const char* base_;
    std::vector<TextLine> lines_;
};

bool IsEntry(LineOutcome o) {
    return o == LineOutcome::Entry || o == LineOutcome::Duplicate;
}

// Entry-like lines: what a removed section takes with it.
bool LooksLikeEntry(LineOutcome o) {
    return IsEntry(o) || o == LineOutcome::EmptyValue || o == LineOutcome::ValueTooLong ||
           o == LineOutcome::KeySlash || o == LineOutcome::EmptyKey;
}

size_t ParsedEnd(const std::string& text) {
    return strlen(text.c_str());
}

// The line end for lines written after lines[anchor]: its own, or the
// nearest one before it, or the text's first, or LF when the text has none.
// (A file of mixed line ends gets the one of the neighbouring line.)
std::string LineEndNear(const std::string& text, const std::vector<TextLine>& lines,
                        size_t anchor) {
    auto endOf = [&](size_t i) -> std::string {
        bool lastPiece = i + 1 == lines.size() || lines[i + 1].number != lines[i].number;
        if (!lastPiece || lines[i].next == lines[i].end) return {};
        return text.substr(lines[i].end, lines[i].next - lines[i].end);
    };
    for (size_t i = std::min(anchor + 1, lines.size()); i-- > 0;)
        if (std::string eol = endOf(i); !eol.empty()) return eol;
    for (size_t i = anchor + 1; i < lines.size(); ++i)
        if (std::string eol = endOf(i); !eol.empty()) return eol;
    return "\n";
}

bool EndsWithLineEnd(const std::string& text, size_t at) {
    return at > 0 && (text[at - 1] == '\n' || text[at - 1] == '\r');
}

std::string Entry(const std::string& section, const std::string& key) {
    return "[" + section + "] " + key;
}

// Bytes to cut from a text.
struct Span {
    size_t begin, end;
};

size_t LineBegin(const std::vector<TextLine>& lines, size_t i) {
    while (i > 0 && lines[i - 1].number == lines[i].number) --i;
    return lines[i].begin;
}

// Removes the spans (in order, possibly repeated) from text.
std::string Cut(const std::string& text, const std::vector<Span>& spans) {
    std::string out;
    size_t at = 0;
    for (const Span& s : spans) {
        if (s.begin < at) continue;  // a line already cut
        out.append(text, at, s.begin - at);
        at = s.end;
    }
    return out.append(text, at, std::string::npos);
}

class Editor {
  public:
    explicit Editor(std::string text) : text_(std::move(text)) {
        Rescan();
        expected_ = EntriesOf(lines_);
    }

    const std::string& Text() const { return text_; }
    const Entries& Expected() const { return expected_; }

    // False when an unset finds nothing.
    bool Apply(const Edit& e) {
        switch (e.kind) {
            case Edit::Kind::Set:
                Set(e.section, e.key, e.value);
                return true;
            case Edit::Kind::UnsetKey:
                return UnsetKey(e.section, e.key);
            case Edit::Kind::UnsetSection:
                return UnsetSection(e.section);
        }
        return false;
    }

  private:
    void Rescan() { lines_ = ScanText(text_); }

    void Replace(size_t at, size_t length, const std::string& bytes) {
        text_.replace(at, length, bytes);
        Rescan();
    }

    void Set(const std::string& section, const std::string& key, const std::string& value) {
        expected_[{section, key}] = value;
        for (const TextLine& l : lines_)
            if (l.outcome == LineOutcome::Entry && l.section == section && l.key == key)
                return SetInLine(l, value);
        size_t header = SIZE_MAX;
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].outcome == LineOutcome::Header && lines_[i].section == section)
                header = i;
        if (header == SIZE_MAX) {
            std::string eol = LineEndNear(text_, lines_, lines_.size());
            std::string entry = key + " = " + value + eol;
            size_t end = ParsedEnd(text_);
            std::string before;
            if (end > 0 && !EndsWithLineEnd(text_, end)) before += eol;
            bool emptyLast = !lines_.empty() && lines_.back().outcome == LineOutcome::Blank &&
                             lines_.back().next > lines_.back().end;
            if (end > 0 && !emptyLast) before += eol;
            return Replace(end, 0, before + "[" + section + "]" + eol + entry);
        }
        size_t anchor = header;
        for (size_t i = header + 1; i < lines_.size() && lines_[i].outcome != LineOutcome::Header;
             ++i)
            if (IsEntry(lines_[i].outcome)) anchor = i;
        const TextLine& after = lines_[anchor];
        std::string eol = LineEndNear(text_, lines_, anchor);
        std::string entry = key + " = " + value + eol;
        Replace(after.next, 0, (EndsWithLineEnd(text_, after.next) ? "" : eol) + entry);
    }

    // The value is what follows the "=" and the one space the parser skips.
    void SetInLine(const TextLine& l, const std::string& value) {
        if (l.value == value) return;
        size_t start = text_.find('=', l.begin) + 1;
        bool skipped = start < l.end && text_[start] == ' ';
        if (skipped) ++start;
        std::string bytes = !skipped && value.front() == ' ' ? " " + value : value;
        Replace(start, l.end - start, bytes);
    }

    bool UnsetKey(const std::string& section, const std::string& key) {
        expected_.erase({section, key});
        std::vector<Span> spans;
        for (size_t i = 0; i < lines_.size(); ++i)
            if (IsEntry(lines_[i].outcome) && lines_[i].section == section && lines_[i].key == key)
                spans.push_back({LineBegin(lines_, i), lines_[i].next});
        if (spans.empty()) return false;
        text_ = Cut(text_, spans);
        Rescan();
        return true;
    }

    bool UnsetSection(const std::string& section) {
        for (auto it = expected_.begin(); it != expected_.end();)
            it = it->first.first == section ? expected_.erase(it) : std::next(it);
        std::vector<Span> spans;
        bool inside = false;
        for (size_t i = 0; i < lines_.size(); ++i) {
            const TextLine& l = lines_[i];
            if (l.outcome == LineOutcome::Header) inside = l.section == section;
            if (inside && (l.outcome == LineOutcome::Header || LooksLikeEntry(l.outcome)))
                spans.push_back({LineBegin(lines_, i), l.next});
        }
        if (spans.empty()) return false;
        text_ = Cut(text_, spans);
        Rescan();
        return true;
    }

    std::string text_;
    std::vector<TextLine> lines_;
    Entries expected_;  // what the text must read as after the edits so far
};

// Why the entries read differ from those expected, or nothing.
std::optional<std::string> Mismatch(const Entries& expected, const Entries& read) {
    for (const auto& [names, value] : expected) {
        auto it = read.find(names);
        if (it == read.end()) return Entry(names.first, names.second) + " would not be read back";
        if (it->second != value)
            return Entry(names.first, names.second) + " would read back as \"" + it->second + "\"";
    }
    for (const auto& [names, value] : read)
        if (expected.find(names) == expected.end())
            return "a line would come to read as " + Entry(names.first, names.second);
    return std::nullopt;
}

}  // namespace

std::vector<TextLine> ScanText(const std::string& text) {
    Scanner scanner(text.c_str());
    CConfig store;
    (void)store.ParseObserved(text.c_str(), &scanner);
    return scanner.Finish(ParsedEnd(text));
}

Entries EntriesOf(const std::vector<TextLine>& lines) {
    Entries entries;
    for (const TextLine& l : lines)
        if (l.outcome == LineOutcome::Entry) entries[{l.section, l.key}] = l.value;
    return entries;
}

EditOutcome ApplyEdits(const std::string& text, const std::vector<Edit>& edits) {
    Editor editor(text);
    EditOutcome outcome;
    for (const Edit& e : edits) {
        if (!editor.Apply(e)) {
            outcome.missing = e.kind == Edit::Kind::UnsetSection
                                  ? "no section [" + e.section + "]"
                                  : "no value for " + Entry(e.section, e.key);
            outcome.text = text;
            return outcome;
        }
    }
    outcome.text = editor.Text();
    outcome.changed = outcome.text != text;
    outcome.refused = Mismatch(editor.Expected(), EntriesOf(ScanText(outcome.text)));
    return outcome;
}
