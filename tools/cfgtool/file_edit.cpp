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

size_t LineBegin(const std::vector<TextLine>& lines, size_t i) {
    while (i > 0 && lines[i - 1].number == lines[i].number) --i;
    return lines[i].begin;
}

// Bytes to put in place of [at, at + length) of a text.
struct Splice {
    size_t at, length;
    std::string bytes;
};

// text with the splices made; they do not overlap.
std::string Spliced(const std::string& text, std::vector<Splice> splices) {
    std::stable_sort(splices.begin(), splices.end(),
                     [](const Splice& a, const Splice& b) { return a.at < b.at; });
    std::string out;
    size_t at = 0;
    for (const Splice& s : splices) {
        out.append(text, at, s.at - at).append(s.bytes);
        at = s.at + s.length;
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

    // Applies the edits from first on: a run of sets at once, against one
    // scan of the text, or one unset. Returns where the next edit is, or
    // SIZE_MAX when an unset finds nothing.
    size_t Apply(const std::vector<Edit>& edits, size_t first) {
        const Edit& e = edits[first];
        if (e.kind == Edit::Kind::UnsetKey)
            return UnsetKey(e.section, e.key) ? first + 1 : SIZE_MAX;
        if (e.kind == Edit::Kind::UnsetSection)
            return UnsetSection(e.section) ? first + 1 : SIZE_MAX;
        size_t last = first;
        while (last < edits.size() && edits[last].kind == Edit::Kind::Set) ++last;
        SetAll(edits.begin() + static_cast<ptrdiff_t>(first),
               edits.begin() + static_cast<ptrdiff_t>(last));
        return last;
    }

  private:
    using Names = std::pair<std::string, std::string>;
    using EditIt = std::vector<Edit>::const_iterator;

    void Rescan() { lines_ = ScanText(text_); }

    // The same as setting one after the other: a later set of a key wins,
    // and new keys of one section follow each other in the order given.
    void SetAll(EditIt begin, EditIt end) {
        std::vector<Names> order;  // each key once, as first set
        std::map<Names, std::string> values;
        for (EditIt e = begin; e != end; ++e) {
            Names names{e->section, e->key};
            if (values.find(names) == values.end()) order.push_back(names);
            values[names] = e->value;
            expected_[names] = e->value;
        }
        std::map<Names, size_t> entryLine;
        std::map<std::string, size_t> anchorOf;  // section -> its last entry line, or header
        for (size_t i = 0; i < lines_.size(); ++i) {
            const TextLine& l = lines_[i];
            if (l.outcome == LineOutcome::Entry) entryLine.emplace(Names{l.section, l.key}, i);
            if (l.outcome == LineOutcome::Header ||
                (IsEntry(l.outcome) && anchorOf.count(l.section)))
                anchorOf[l.section] = i;
        }
        std::vector<Splice> splices;
        std::map<size_t, std::string> added;  // anchor -> the new lines after it
        std::vector<std::string> newSections;
        std::map<std::string, std::string> sectionLines;
        const std::string endEol = LineEndNear(text_, lines_, lines_.size());
        for (const Names& names : order) {
            const std::string& value = values[names];
            if (auto line = entryLine.find(names); line != entryLine.end()) {
                if (auto splice = InLine(lines_[line->second], value)) splices.push_back(*splice);
            } else if (auto anchor = anchorOf.find(names.first); anchor != anchorOf.end()) {
                std::string eol = LineEndNear(text_, lines_, anchor->second);
                added[anchor->second] += names.second + " = " + value + eol;
            } else {
                if (!sectionLines.count(names.first)) newSections.push_back(names.first);
                sectionLines[names.first] += names.second + " = " + value + endEol;
            }
        }
        const size_t textEnd = ParsedEnd(text_);
        bool addedAtEnd = false;
        for (const auto& [anchor, bytes] : added) {
            size_t at = lines_[anchor].next;
            bool ended = EndsWithLineEnd(text_, at);
            addedAtEnd = addedAtEnd || at == textEnd;
            splices.push_back({at, 0, (ended ? "" : LineEndNear(text_, lines_, anchor)) + bytes});
        }
        // What the text ends with once the lines above are in.
        bool endsWithLine = addedAtEnd || EndsWithLineEnd(text_, textEnd);
        bool emptyLast = !addedAtEnd && !lines_.empty() &&
                         lines_.back().outcome == LineOutcome::Blank &&
                         lines_.back().next > lines_.back().end;
        std::string tail;
        for (const std::string& section : newSections) {
            if (tail.empty() && textEnd > 0 && !endsWithLine) tail += endEol;
            if (!tail.empty() || (textEnd > 0 && !emptyLast)) tail += endEol;
            tail += "[" + section + "]" + endEol + sectionLines[section];
        }
        if (!tail.empty()) splices.push_back({textEnd, 0, tail});
        if (splices.empty()) return;
        text_ = Spliced(text_, std::move(splices));
        Rescan();
    }

    // The value is what follows the "=" and the one space the parser skips.
    std::optional<Splice> InLine(const TextLine& l, const std::string& value) const {
        if (l.value == value) return std::nullopt;
        size_t start = text_.find('=', l.begin) + 1;
        bool skipped = start < l.end && text_[start] == ' ';
        if (skipped) ++start;
        return Splice{start, l.end - start, !skipped && value.front() == ' ' ? " " + value : value};
    }

    // Removes the whole lines of the pieces that take says to; false when
    // none does.
    template <typename Take>
    bool RemoveLines(Take take) {
        std::vector<Splice> cuts;
        for (size_t i = 0; i < lines_.size(); ++i) {
            size_t begin = LineBegin(lines_, i);
            bool taken = take(lines_[i]);                         // asked of every piece, in order
            bool cut = !cuts.empty() && cuts.back().at == begin;  // another piece of it
            if (taken && !cut) cuts.push_back({begin, lines_[i].next - begin, {}});
        }
        if (cuts.empty()) return false;
        text_ = Spliced(text_, std::move(cuts));
        Rescan();
        return true;
    }

    bool UnsetKey(const std::string& section, const std::string& key) {
        expected_.erase({section, key});
        return RemoveLines([&](const TextLine& l) {
            return IsEntry(l.outcome) && l.section == section && l.key == key;
        });
    }

    bool UnsetSection(const std::string& section) {
        for (auto it = expected_.begin(); it != expected_.end();)
            it = it->first.first == section ? expected_.erase(it) : std::next(it);
        bool inside = false;  // the lines are taken in order
        return RemoveLines([&](const TextLine& l) {
            if (l.outcome == LineOutcome::Header) inside = l.section == section;
            return inside && (l.outcome == LineOutcome::Header || LooksLikeEntry(l.outcome));
        });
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
    for (size_t i = 0; i < edits.size();) {
        size_t next = editor.Apply(edits, i);
        if (next == SIZE_MAX) {
            const Edit& e = edits[i];
            outcome.missing = e.kind == Edit::Kind::UnsetSection
                                  ? "no section [" + e.section + "]"
                                  : "no value for " + Entry(e.section, e.key);
            outcome.text = text;
            return outcome;
        }
        i = next;
    }
    outcome.text = editor.Text();
    outcome.changed = outcome.text != text;
    outcome.refused = Mismatch(editor.Expected(), EntriesOf(ScanText(outcome.text)));
    return outcome;
}
