/*
 * Finds the lines of a configuration text that the library's parser ignores, or takes otherwise
 * than they look, by listening to the parser at work. LintText runs CConfig over the text with a
 * LintObserver, which gathers the reports of one physical line and judges them together when the
 * next line begins. Judging is stateful: the last ignored header, the "[]" in force and the first
 * line of a key shape the messages about later lines, so lines must come in order. Finish has to
 * run before Findings is read, since the last line is still waiting until then.
 */
#include "lint.h"

#include <string_view>
#include <unordered_map>

#include "config.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool OnlyBlanks(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// The parser ignores a header or key that holds "/", so two different pairs cannot give the same
// text, and the result can serve as the map key of firstLine_.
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

// One reason found in a line or piece, and what a save loses of it.
struct Reason {
    std::string text;
    Loss loss;
};
using Reasons = std::vector<Reason>;

// These are the headers that the parser itself reports as ignored. One with blanks before its "["
// comes as NoEquals and is caught by LooksLikeHeader instead.
bool IgnoredHeader(LineOutcome o) {
    return o == LineOutcome::HeaderOpenAgain || o == LineOutcome::HeaderNoClose ||
           o == LineOutcome::HeaderCloseAgain || o == LineOutcome::HeaderSlash;
}

std::string Quoted(char c) {
    return std::string("\"") + c + "\"";
}

// Collects the parser's reports one physical line at a time, so that a line
// cut into pieces is reported once, with what became of each piece.
class LintObserver final : public ParseObserver {
  public:
    void OnLine(const ParsedLine& line) override {
        // A new number means that the line before is complete. The pieces of a cut line carry the
        // same number, so they stay together.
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
    void Add(std::string message, size_t piece, Loss loss) {
        findings_.push_back(LintFinding{number_, piece, std::move(message), loss});
    }

    void Flush() {
        if (pieces_.empty()) return;
        // A line of exactly kMaxLine bytes leaves an empty piece before its line
        // end: nothing of it was lost.
        if (pieces_.size() > 1 && pieces_.back().text.empty()) pieces_.pop_back();
        std::string where = "line " + std::to_string(number_);
        if (pieces_.size() == 1) {
            for (Reason& r : Judge(pieces_[0], 0)) Add(where + ": " + r.text, 0, r.loss);
        } else {
            // With kMaxLine at 1023, a line of 2500 bytes gives pieces of 1023, 1023 and 454
            // bytes, and the message names 2500 bytes and 3 pieces.
            size_t total = 0;
            for (const Piece& p : pieces_) total += p.text.size();
            Add(where + ": " + std::to_string(total) + " bytes, cut at " +
                    std::to_string(CConfig::kMaxLine) + " bytes into " +
                    std::to_string(pieces_.size()) + " pieces",
                0, Loss::None);
            for (size_t i = 0; i < pieces_.size(); ++i) {
                std::string at = where + ", piece " + std::to_string(i + 1) + ": ";
                Reasons reasons = Judge(pieces_[i], i);
                if (reasons.empty()) Add(at + Taken(pieces_[i]), i + 1, Loss::None);
                // Judge calls a loss Line because it sees one piece at a time. Here the rest of
                // the line may survive, so the loss becomes Piece.
                for (Reason& r : reasons)
                    Add(at + r.text, i + 1, r.loss == Loss::Line ? Loss::Piece : r.loss);
            }
        }
        pieces_.clear();
    }

    // What a piece that has no fault was taken as.
    static std::string Taken(const Piece& p) {
        if (p.outcome == LineOutcome::Entry) return "taken as " + Names(p.section, p.key);
        if (p.outcome == LineOutcome::Header) return "taken as the header [" + p.section + "]";
        return OnlyBlanks(p.text) ? "only spaces" : "empty";
    }

    Reasons Judge(const Piece& p, size_t index) {
        Reasons reasons;
        if (number_ == 1 && index == 0 && p.text.starts_with(kByteOrderMark))
            reasons.push_back(
                {"starts with a byte-order mark, which the library reads as text", Loss::None});
        JudgeOutcome(p, reasons);
        bool entry = p.outcome == LineOutcome::Entry || p.outcome == LineOutcome::Duplicate;
        if (p.outcome == LineOutcome::Header) ignoredHeader_ = 0;
        if (IgnoredHeader(p.outcome) || LooksLikeHeader(p)) ignoredHeader_ = number_;
        // Recognised by its wording, so the message in JudgeNoEquals has to go on starting with
        // "indented". Such a line keeps continuing_ true: in a run of indented lines after an
        // entry, each is reported as continuing the one before.
        bool indented = !reasons.empty() && reasons.back().text.starts_with("indented");
        continuing_ = entry || indented;
        lastLine_ = number_;
        return reasons;
    }

    static bool LooksLikeHeader(const Piece& p) {
        size_t first = p.text.find_first_not_of(" \t");
        return p.outcome == LineOutcome::NoEquals && first != std::string::npos &&
               p.text[first] == '[';
    }

    void JudgeOutcome(const Piece& p, Reasons& reasons) {
        auto fault = [&](std::string text, Loss loss = Loss::Line) {
            reasons.push_back({std::move(text), loss});
        };
        switch (p.outcome) {
            case LineOutcome::Entry:
                return JudgeEntry(p, reasons);
            case LineOutcome::Header:
                return JudgeHeader(p, reasons);
            case LineOutcome::Blank:
                return;
            case LineOutcome::HeaderOpenAgain:
                return fault("header ignored: a second \"[\"");
            case LineOutcome::HeaderNoClose:
                return fault("header ignored: no \"]\"");
            case LineOutcome::HeaderCloseAgain:
                return fault("header ignored: a second \"]\"");
            case LineOutcome::HeaderSlash:
                // In "[a/b]" the "/" is at 2 and the "]" at 4, so the name is at fault. In "[a] /"
                // the "/" is at 4 and the "]" at 2.
                if (p.text.find('/') < p.text.find(']'))
                    return fault("header ignored: \"/\" in the section name");
                return fault("header ignored: \"/\" after the \"]\"");
            case LineOutcome::NoSection:
                return fault(NoSection());
            case LineOutcome::NoEquals:
                return JudgeNoEquals(p, reasons);
            case LineOutcome::KeySlash:
                return fault("entry ignored: \"/\" in the key");
            case LineOutcome::EmptyKey:
                return fault("entry ignored: empty key");
            case LineOutcome::EmptyValue:
                return fault("entry ignored: empty value");
            case LineOutcome::ValueTooLong:
                return fault("value longer than " + std::to_string(CConfig::kMaxValue) + " bytes");
            case LineOutcome::Duplicate:
                // The value is dropped, yet the note on an ignored header is added too, as it may
                // explain why the key seems to be repeated.
                fault(Duplicate(p));
                return LandsBefore(p, reasons);
        }
        // Reached only by an outcome without a case above, as every case returns.
        fault("ignored");
    }

    void JudgeEntry(const Piece& p, Reasons& reasons) {
        auto taken = [&](std::string text) { reasons.push_back({std::move(text), Loss::None}); };
        // emplace keeps an existing entry, so the number stays that of the first line to set the
        // key, which Duplicate quotes.
        firstLine_.emplace(Names(p.section, p.key), number_);
        if (auto why = CConfig::LookupRefusal(p.section, p.key))
            taken(*why + ": no call of the library finds it");
        // Taken from the file, but not as the store would take it from a
        // call: its save writes what reads back otherwise (" [k = v").
        else if (auto refused = CConfig::SetRefusal(p.section, p.key, {}))
            taken("taken, but the next save loses it: " + *refused);
        // front() and back() need a key and a value of at least one byte. Empty ones have outcomes
        // of their own and do not come here.
        if (p.key.front() == '\t') taken("key starts with a tab (only spaces are trimmed)");
        if (p.key.back() == '\t') taken("key ends with a tab (only spaces are trimmed)");
        if (p.key.front() == '#' || p.key.front() == ';')
            taken("key starts with " + Quoted(p.key.front()) +
                  ": read as a setting, not as a comment");
        LandsBefore(p, reasons);
        std::string_view key, value;
        (void)CConfig::SplitCfgLine(p.text, &key, &value);
        for (const char* comment : {" ;", " #", "\t;", "\t#"})
            if (value.find(comment) != std::string_view::npos) {
                taken(std::string("value holds \"") + (comment[0] == ' ' ? " " : "\\t") +
                      comment[1] + "\": there are no inline comments, it is part of the value");
                // One note is enough. The order of the list decides, not the place in the value:
                // "a # b ; c" is reported for " ;".
                break;
            }
        if (value.back() == ' ') taken("value ends with a space, which is part of the value");
        if (value.back() == '\t') taken("value ends with a tab, which is part of the value");
    }

    // An entry that follows an ignored header lands in the section before it.
    void LandsBefore(const Piece& p, Reasons& reasons) const {
        if (ignoredHeader_ != 0)
            reasons.push_back({"entry lands in [" + p.section + "]: the header on line " +
                                   std::to_string(ignoredHeader_) + " is ignored",
                               Loss::None});
    }

    void JudgeHeader(const Piece& p, Reasons& reasons) {
        sawHeader_ = true;
        // A header with a name clears the field, so it is nonzero just while "[]" is the latest
        // accepted header.
        emptyHeaderLine_ = p.section.empty() ? number_ : 0;
        if (!p.section.empty() && p.section.front() == '\t')
            reasons.push_back(
                {"section name starts with a tab (only spaces are trimmed)", Loss::None});
        if (!p.section.empty() && p.section.back() == '\t')
            reasons.push_back(
                {"section name ends with a tab (only spaces are trimmed)", Loss::None});
        // A Header outcome implies a "]", so find does not give npos. For "[a] x" the rest is "
        // x", which is reported; blanks alone are not.
        std::string_view after = std::string_view(p.text).substr(p.text.find(']') + 1);
        if (!OnlyBlanks(after))
            reasons.push_back({"header taken, the text after \"]\" is ignored", Loss::AfterHeader});
    }

    std::string NoSection() const {
        std::string why = sawHeader_ && emptyHeaderLine_ != 0
                              ? "entry under an empty section name (\"[]\" on line " +
                                    std::to_string(emptyHeaderLine_) + ")"
                              : "entry before the first section";
        if (ignoredHeader_ != 0)
            why += ": the header on line " + std::to_string(ignoredHeader_) + " is ignored";
        return why;
    }

    void JudgeNoEquals(const Piece& p, Reasons& reasons) const {
        // This return also ensures that first, below, is a valid index.
        if (OnlyBlanks(p.text)) return;
        size_t first = p.text.find_first_not_of(" \t");
        // Tested before the indentation, so that an indented header after an entry is not reported
        // as a continuation.
        if (p.text[first] == '[') {
            reasons.push_back({"header ignored: \"[\" is not the first byte", Loss::Line});
        } else if (first > 0 && continuing_ && lastLine_ + 1 == number_) {
            reasons.push_back({"indented, as if it continued line " + std::to_string(lastLine_) +
                                   ": there are no continuation lines, the line is ignored",
                               Loss::Line});
        } else {
            reasons.push_back({"no \"=\": neither a header nor an entry", Loss::Line});
        }
    }

    std::string Duplicate(const Piece& p) const {
        std::string names = Names(p.section, p.key);
        auto first = firstLine_.find(names);
        std::string reason = names + " again, first value kept";
        if (first != firstLine_.end()) reason += " (line " + std::to_string(first->second) + ")";
        return reason;
    }

    std::vector<LintFinding> findings_;
    std::vector<Piece> pieces_;
    size_t number_ = 0;
    std::unordered_map<std::string, size_t> firstLine_;  // compound key -> line that set it
    bool sawHeader_ = false;
    size_t emptyHeaderLine_ = 0;  // the "[]" in force, 0 when none
    size_t ignoredHeader_ = 0;    // the last ignored header since an accepted one, 0 when none
    size_t lastLine_ = 0;         // the line judged before
    bool continuing_ = false;     // lastLine_ is an entry, or indented text after one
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
    // The parser stopped at the first NUL because it was given c_str(), while find sees the whole
    // string. With 10 bytes and a NUL at offset 6, 4 bytes go unread, the NUL among them. The
    // finding goes last because no line after it was parsed.
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) {
        size_t line = LineOfNul(bytes, nul, lastLine);
        findings.push_back(
            LintFinding{line, 0,
                        "line " + std::to_string(line) + ": a NUL byte ends the text, the " +
                            std::to_string(bytes.size() - nul) + " bytes from it on are not read",
                        Loss::FromNul});
    }
    return findings;
}
