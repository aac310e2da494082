#include "lint.h"

#include <string_view>
#include <unordered_map>

#include "config.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool OnlyBlanks(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

std::string Names(std::string_view section, std::string_view key) {
    std::string names(section);
    return names.append(1, '/').append(key);
}

struct Piece {
    std::string text;
    LineOutcome outcome;
    std::string section;
    std::string key;
};

// What became of one line or piece: a fault, or (for pieces of a cut line,
// which are all shown) what it was taken as.
struct Verdict {
    bool fault;
    bool dropped;
    std::string reason;
};

Verdict Fault(std::string reason, bool dropped = true) {
    return {true, dropped, std::move(reason)};
}
Verdict Fine(std::string what) {
    return {false, false, std::move(what)};
}

// Collects the parser's reports one physical line at a time, so that a line
// cut into pieces is reported once, with what became of each piece.
class LintObserver final : public ParseObserver {
  public:
    void OnLine(const ParsedLine& line) override {
        if (!pieces_.empty() && line.number != number_) Flush();
        number_ = line.number;
        // The views die with the parser's working texts: keep copies.
        pieces_.push_back(Piece{std::string(line.text), line.outcome, std::string(line.section),
                                std::string(line.key)});
    }

    // Reports the last line; returns the number of the last line seen (0 for none).
    size_t Finish() {
        Flush();
        return number_;
    }

    std::vector<LintFinding>& Findings() { return findings_; }

  private:
    void Add(std::string message, bool dropped) {
        findings_.push_back(LintFinding{number_, std::move(message), dropped});
    }

    void Flush() {
        if (pieces_.empty()) return;
        // A line of exactly kMaxLine bytes leaves an empty piece before its line
        // end: nothing of it was lost.
        if (pieces_.size() > 1 && pieces_.back().text.empty()) pieces_.pop_back();
        std::string where = "line " + std::to_string(number_);
        if (pieces_.size() == 1) {
            Verdict v = Judge(pieces_[0], 0);
            if (v.fault) Add(where + ": " + v.reason, v.dropped);
        } else {
            size_t total = 0;
            for (const Piece& p : pieces_) total += p.text.size();
            Add(where + ": " + std::to_string(total) + " bytes, cut at " +
                    std::to_string(CConfig::kMaxLine) + " bytes into " +
                    std::to_string(pieces_.size()) + " pieces",
                false);
            for (size_t i = 0; i < pieces_.size(); ++i) {
                Verdict v = Judge(pieces_[i], i);
                Add(where + ", piece " + std::to_string(i + 1) + ": " + v.reason, v.dropped);
            }
        }
        pieces_.clear();
    }

    Verdict Judge(const Piece& p, size_t index) {
        if (number_ == 1 && index == 0 && p.text.starts_with(kByteOrderMark))
            return Fault("starts with a byte-order mark, which the library reads as text");
        switch (p.outcome) {
            case LineOutcome::Entry:
                return JudgeEntry(p);
            case LineOutcome::Header:
                return JudgeHeader(p);
            case LineOutcome::Blank:
                return Fine("empty");
            case LineOutcome::HeaderOpenAgain:
                return Fault("header ignored: a second \"[\"");
            case LineOutcome::HeaderNoClose:
                return Fault("header ignored: no \"]\"");
            case LineOutcome::HeaderCloseAgain:
                return Fault("header ignored: a second \"]\"");
            case LineOutcome::HeaderSlash:
                return JudgeHeaderSlash(p);
            case LineOutcome::NoSection:
                return JudgeNoSection();
            case LineOutcome::NoEquals:
                return JudgeNoEquals(p);
            case LineOutcome::KeySlash:
                return Fault("entry ignored: \"/\" in the key");
            case LineOutcome::EmptyKey:
                return Fault("entry ignored: empty key");
            case LineOutcome::EmptyValue:
                return Fault("entry ignored: empty value");
            case LineOutcome::ValueTooLong:
                return Fault("value longer than " + std::to_string(CConfig::kMaxValue) + " bytes");
            case LineOutcome::Duplicate:
                return JudgeDuplicate(p);
        }
        return Fault("ignored");
    }

    Verdict JudgeEntry(const Piece& p) {
        firstLine_.emplace(Names(p.section, p.key), number_);
        if (auto why = CConfig::LookupRefusal(p.section, p.key))
            return Fault(*why + ": no call of the library finds it", false);
        // Taken from the file, but not as the store would take it from a
        // call: its save writes what reads back otherwise (" [k = v").
        if (auto why = CConfig::SetRefusal(p.section, p.key, {}))
            return Fault("taken, but the next save loses it: " + *why, false);
        if (p.key.front() == '\t')
            return Fault("key starts with a tab (only spaces are trimmed)", false);
        if (p.key.back() == '\t')
            return Fault("key ends with a tab (only spaces are trimmed)", false);
        if (p.key.front() == '#' || p.key.front() == ';')
            return Fault(std::string("key starts with \"") + p.key.front() +
                             "\": there are no comments, the line is an entry",
                         false);
        return Fine("taken as " + Names(p.section, p.key));
    }

    Verdict JudgeHeader(const Piece& p) {
        sawHeader_ = true;
        emptyHeaderLine_ = p.section.empty() ? number_ : 0;
        if (!p.section.empty() && p.section.front() == '\t')
            return Fault("section name starts with a tab (only spaces are trimmed)", false);
        if (!p.section.empty() && p.section.back() == '\t')
            return Fault("section name ends with a tab (only spaces are trimmed)", false);
        std::string_view after = std::string_view(p.text).substr(p.text.find(']') + 1);
        if (!OnlyBlanks(after)) return Fault("header taken, the text after \"]\" is ignored");
        return Fine("taken as the header [" + p.section + "]");
    }

    static Verdict JudgeHeaderSlash(const Piece& p) {
        if (p.text.find('/') < p.text.find(']'))
            return Fault("header ignored: \"/\" in the section name");
        return Fault("header ignored: \"/\" after the \"]\"");
    }

    Verdict JudgeNoSection() const {
        if (sawHeader_ && emptyHeaderLine_ != 0)
            return Fault("entry under an empty section name (\"[]\" on line " +
                         std::to_string(emptyHeaderLine_) + ")");
        return Fault("entry before the first section");
    }

    static Verdict JudgeNoEquals(const Piece& p) {
        if (OnlyBlanks(p.text)) return Fine("only spaces");
        size_t first = p.text.find_first_not_of(" \t");
        if (p.text[first] == '[') return Fault("header ignored: \"[\" is not the first byte");
        return Fault("no \"=\": neither a header nor an entry");
    }

    Verdict JudgeDuplicate(const Piece& p) const {
        std::string names = Names(p.section, p.key);
        auto first = firstLine_.find(names);
        std::string reason = names + " again, first value kept";
        if (first != firstLine_.end()) reason += " (line " + std::to_string(first->second) + ")";
        return Fault(reason);
    }

    std::vector<LintFinding> findings_;
    std::vector<Piece> pieces_;
    size_t number_ = 0;
    std::unordered_map<std::string, size_t> firstLine_;  // compound key -> line that set it
    bool sawHeader_ = false;
    size_t emptyHeaderLine_ = 0;  // the "[]" in force, 0 when none
};

// The number of the line on which the parser meets the NUL at offset: the
// last line it saw, or the next one when a line end came just before.
size_t LineOfNul(const std::string& bytes, size_t offset, size_t lastLine) {
    if (offset == 0) return 1;
    char before = bytes[offset - 1];
    return before == '\r' || before == '\n' ? lastLine + 1 : lastLine;
}

}  // namespace

std::vector<LintFinding> LintText(const std::string& bytes) {
    LintObserver observer;
    CConfig store;
    (void)store.ParseObserved(bytes.c_str(), &observer);
    size_t lastLine = observer.Finish();
    std::vector<LintFinding> findings = std::move(observer.Findings());
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) {
        size_t line = LineOfNul(bytes, nul, lastLine);
        findings.push_back(
            LintFinding{line,
                        "line " + std::to_string(line) + ": a NUL byte ends the text, the " +
                            std::to_string(bytes.size() - nul) + " bytes from it on are not read",
                        true});
    }
    return findings;
}
