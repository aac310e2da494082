// get, set, unset, list, merge and lint: configuration files, read through
// the library's own parser so that the tool sees every file exactly as the
// library does, and edited in place (file_edit.h) under a lock.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands.h"
#include "config.h"
#include "file_access.h"
#include "file_edit.h"
#include "lint.h"

namespace {

std::string Entry(const std::string& section, const std::string& key) {
    return "[" + section + "] " + key;
}

std::string NumberList(const std::vector<size_t>& numbers) {
    std::string list;
    for (size_t n : numbers) list += (list.empty() ? "" : ", ") + std::to_string(n);
    return list;
}

// One object serves all the subcommands: their options write into the same fields, and the values
// set here hold when an option is absent. hasDefault and hasKey tell an argument given as an empty
// string from one not given.
struct Args {
    std::string file, section, key, value, format = "text", type, fallback, match;
    std::vector<std::string> more;    // set: further SECTION KEY VALUE triples
    std::vector<std::string> others;  // merge
    bool hasDefault = false, hasKey = false, rewrite = false;
    double wait = 10;
};

// ---- get ----

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which bytes above 127 have where char is signed,
    // hence the cast first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// POSIX extended regular expressions, as --match takes them.
std::regex Extended(const std::string& pattern) {
    // nosubs drops the capture groups, as the callers only ask whether there is a match. A
    // malformed pattern throws std::regex_error, which RunList turns into a usage failure.
    return std::regex(pattern, std::regex::extended | std::regex::nosubs);
}

// The search accepts a match anywhere in the text, so a pattern that must cover the whole value
// needs its own ^ and $.
bool Matches(const std::string& text, const char* pattern) {
    return std::regex_search(text, Extended(pattern));
}

// The value as --type asks for it (a string without one); Fail(kRefused)
// when it is not of the type.
nlohmann::ordered_json Typed(const std::string& type, const std::string& value,
                             const std::string& what) {
    // Fail does not return; the declared return type only lets the branches below write "return
    // refuse(...)".
    auto refuse = [&](const std::string& why) -> nlohmann::ordered_json {
        Fail(kRefused, what + ": \"" + value + "\" " + why);
    };
    if (type.empty()) return value;
    if (type == "bool") {
        std::string v = Lower(value);
        if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
        if (v == "false" || v == "no" || v == "off" || v == "0") return false;
        return refuse("is not a bool (true/false, yes/no, on/off, 1/0)");
    }
    if (type == "int") {
        // This check has to come before the parsing: from_chars stops quietly at the first
        // character it cannot use, and the pattern guarantees that it reaches the end. That is why
        // the end pointer is ignored below.
        if (!Matches(value, "^[+-]?([0-9]+|0[xX][0-9a-fA-F]+)$"))
            return refuse("is not an int (a whole decimal or 0x number)");
        bool negative = value[0] == '-';
        // The index of the first digit, since from_chars takes neither "+" nor "0x", nor a "-" for
        // an unsigned result. For "-0x1F" it starts at 1, finds the x at 2, moves to 3 and reads
        // 31, which is returned as -31. A leading zero alone does not mean octal: "010" is 10.
        size_t digits = value[0] == '-' || value[0] == '+' ? 1 : 0;
        int base = 10;
        if (value.size() > digits + 1 && (value[digits + 1] == 'x' || value[digits + 1] == 'X')) {
            base = 16;
            digits += 2;
        }
        unsigned long long magnitude = 0;
        auto [end, error] =
            std::from_chars(value.data() + digits, value.data() + value.size(), magnitude, base);
        (void)end;
        // The negative range reaches one further than the positive: "-9223372036854775808" passes,
        // and the same digits without the sign are refused. Numbers beyond 64 unsigned bits
        // already come back as an error from from_chars.
        const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
        if (error != std::errc() || magnitude > limit)
            return refuse("is out of the range of a 64-bit int");
        if (!negative) return static_cast<long long>(magnitude);
        // The magnitude of the lowest value does not fit in a long long, so it cannot be cast and
        // then negated like the others.
        return magnitude == limit ? INT64_MIN : -static_cast<long long>(magnitude);
    }
    // Types other than the ones above end up here as double; the check on --type lets no other
    // word through. The pattern keeps out what strtod would also take, such as "inf", "nan",
    // hexadecimal, leading spaces and trailing text.
    if (!Matches(value, "^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"))
        return refuse("is not a double");
    double d = std::strtod(value.c_str(), nullptr);
    // "1e999" fits the pattern but becomes infinity, so it is refused here. A number too small for
    // a double is not refused.
    if (!std::isfinite(d)) return refuse("is out of the range of a double");
    return d;
}

std::string Printed(const nlohmann::ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) {
        char out[32];
        // Gives the shortest text that reads back as the same double: "2.50" prints as 2.5 and
        // "2.0" as 2. That takes at most 24 characters, so the buffer is large enough and the
        // error code needs no check.
        auto result = std::to_chars(out, out + sizeof out, v.get<double>());
        return std::string(out, result.ptr);
    }
    return v.dump();
}

std::string Json(const nlohmann::ordered_json& v, int indent = -1) {
    // By default dump throws on bytes that are not UTF-8, and a configuration file may hold such
    // bytes; the replace handler puts U+FFFD in their place. An indent of -1 keeps the output on
    // one line.
    return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void RunGet(const Args& a) {
    if (auto why = CConfig::LookupRefusal(a.section, a.key))
        Fail(kRefused, "cannot look up " + Entry(a.section, a.key) + ": " + *why);
    std::optional<nlohmann::ordered_json> fallback;
    // Checked before the file is opened, so a default of the wrong type fails even when the key is
    // there and the default would not be used.
    if (a.hasDefault) fallback = Typed(a.type, a.fallback, "--default");
    Target target = Examine(a.file, Use::Read);
    std::vector<TextLine> lines = ScanText(ReadText(target));
    // Points into lines, which must therefore stay unchanged until the note at the end has been
    // written.
    const TextLine* taken = nullptr;
    std::vector<size_t> ignored;
    for (const TextLine& l : lines) {
        if (l.section != a.section || l.key != a.key) continue;
        if (l.outcome == LineOutcome::Entry) taken = &l;
        if (l.outcome == LineOutcome::Duplicate) ignored.push_back(l.number);
    }
    if (taken == nullptr && !fallback)
        Fail(kNotThere, a.file + ": no value for " + Entry(a.section, a.key));
    // The fallback stands in for an absent key only. A value that is there but not of the type
    // fails, default or not.
    nlohmann::ordered_json value =
        taken ? Typed(a.type, taken->value, a.file + ": " + Entry(a.section, a.key)) : *fallback;
    std::cout << (a.format == "json" ? Json(value) : Printed(value)) << '\n';
    // Goes to stderr so that a script reading stdout gets the value alone. It reads taken without
    // a test, relying on ScanText to mark a line Duplicate only where an Entry line has the same
    // names.
    if (!ignored.empty())
        std::cerr << "cfgtool: " << a.file << ": " << Entry(a.section, a.key) << " again on "
                  << (ignored.size() == 1 ? "line " : "lines ") << NumberList(ignored)
                  << ", ignored: the library takes line " << taken->number << '\n';
}

// ---- set, unset, merge ----

// What a --rewrite save drops, in words, from lint's findings.
std::string LossOf(const std::vector<LintFinding>& findings) {
    std::vector<size_t> lines;
    std::vector<std::string> parts;
    for (const LintFinding& f : findings) {
        switch (f.loss) {
            case Loss::None:
                break;
            case Loss::Line:
                if (lines.empty() || lines.back() != f.line) lines.push_back(f.line);
                break;
            case Loss::Piece:
                parts.push_back("piece " + std::to_string(f.piece) + " of line " +
                                std::to_string(f.line));
                break;
            case Loss::AfterHeader:
                parts.push_back("the text after \"]\" on line " + std::to_string(f.line));
                break;
            case Loss::FromNul:
                parts.push_back("everything from the NUL byte on line " + std::to_string(f.line));
                break;
        }
    }
    std::string what;
    if (!lines.empty()) what = (lines.size() == 1 ? "line " : "lines ") + NumberList(lines);
    for (const std::string& p : parts) what += (what.empty() ? "" : ", ") + p;
    return what;
}

// Saves the edits in the library's layout: today's save, for those who want
// it. False when nothing needed saving.
bool Rewrite(const Target& target, const std::string& text, const std::vector<Edit>& edits) {
    // The store holds the values to save, while the scanned lines answer what it is not asked
    // here: which headers exist and which keys stand under them. Both come from the same text. A
    // failure in the loop throws before Save, so either all the edits reach the file or none.
    CConfig store;
    (void)store.Parse(text.c_str());
    std::vector<TextLine> lines = ScanText(text);
    // A file that is not there yet counts as changed from the start, so it is saved even when a
    // merge brings no entries.
    bool changed = target.missing;
    for (const Edit& e : edits) {
        std::vector<std::string> keys;
        if (e.kind == Edit::Kind::UnsetSection) {
            bool header = false;
            for (const TextLine& l : lines) {
                header = header || (l.outcome == LineOutcome::Header && l.section == e.section);
                if (l.outcome == LineOutcome::Entry && l.section == e.section)
                    keys.push_back(l.key);
            }
            if (!header) Fail(kNotThere, target.given + ": no section [" + e.section + "]");
        } else {
            keys.push_back(e.key);
        }
        // Removal goes through the same call as setting: both kinds of unset hand the store an
        // empty value for the key.
        const char* value = e.kind == Edit::Kind::Set ? e.value.c_str() : "";
        for (const std::string& key : keys) {
            const char* old = store.GetValue(e.section.c_str(), key.c_str());
            if (old == nullptr && e.kind == Edit::Kind::UnsetKey)
                Fail(kNotThere, target.given + ": no value for " + Entry(e.section, key));
            // An equal value does not count as a change, so setting a port of 80 to 80 leaves the
            // file unwritten, and Change then reports no dropped lines.
            if (old != nullptr && strcmp(old, value) == 0) continue;
            if (store.SetString(e.section.c_str(), key.c_str(), value) != 0)
                Fail(kRefused,
                     "cannot change " + Entry(e.section, key) + ": refused by the library");
            changed = true;
        }
    }
    if (!changed) return false;
    if (store.Save(target.path.c_str()) != 0) {
        // The store keeps its errors to its traces; find the likely cause.
        std::string folder = target.path.substr(0, target.path.rfind('/') + 1);
        // For a path without a slash, npos + 1 wraps to 0 and the folder comes out empty, which
        // stands for the current one.
        if (folder.empty()) folder = ".";
        if (int refused = may_write(folder.c_str()))
            Fail(kFileError,
                 "cannot save " + target.given + ": folder " + folder + ": " + strerror(refused));
        Fail(kFileError,
             "cannot save " + target.given + (target.missing ? "" : " (the file is as it was)"));
    }
    return true;
}

// Reads FILE under its lock, applies the edits and writes the result.
void Change(const Args& a, const std::vector<Edit>& edits, Use use) {
    // Rewrite saves to the target's path, and standard input has none.
    if (a.rewrite && a.file == "-") Fail(kUsage, "--rewrite needs a FILE, not - (see --help)");
    Target first = Examine(a.file, use);
    // An edit that changes nothing needs no lock, nor a folder it may write
    // in: files are replaced whole, so what is read is a whole version.
    if (!a.rewrite && !first.stdio() && !first.missing) {
        // A trial run whose text is thrown away. Only a clean "nothing to change" ends here; a
        // missing key or a refusal goes on to the lock, so that it is judged on the text read
        // under it.
        EditOutcome outcome = ApplyEdits(ReadText(first), edits);
        if (!outcome.missing && !outcome.refused && !outcome.changed) return;
    }
    // Held until the function returns or a Failure passes through, so it covers the read, the edit
    // and the write. The path it locks is already resolved by the first Examine.
    TargetLock lock(first, a.wait);
    // Looked at again under the lock: another writer may have just made it.
    Target target = Examine(a.file, use);
    // The text of the trial run must not be reused: another writer may have saved since, and
    // writing from the older text would undo that edit.
    std::string text = ReadText(target);
    if (a.rewrite) {
        std::string loss = LossOf(LintText(text));
        // Rewrite stands on the left because it does the saving and has to run even when nothing
        // is lost. The loss is worked out from the text before the save, and told only when a save
        // took place.
        if (Rewrite(target, text, edits) && !loss.empty())
            std::cerr << "cfgtool: " << a.file << ": the save dropped " << loss
                      << ", which the library ignores\n";
        return;
    }
    EditOutcome outcome = ApplyEdits(text, edits);
    if (outcome.missing) Fail(kNotThere, a.file + ": " + *outcome.missing);
    if (outcome.refused)
        Fail(kRefused, "cannot change " + a.file + ": " + *outcome.refused +
                           " (nothing written; --rewrite writes the library's layout)");
    // Standard output gets the text even when no edit changed it, as the next program in a pipe
    // expects the whole file. A real file is left alone in that case.
    if (outcome.changed || target.stdio()) WriteText(target, outcome.text);
}

void CheckSet(const std::string& section, const std::string& key, const std::string& value,
              const std::string& where = "") {
    // Called for each entry before Change, so a refused name or value ends the command before FILE
    // is looked at or locked.
    if (auto why = CConfig::FileRefusal(section, key, value))
        Fail(kRefused, where + "cannot set " + Entry(section, key) + ": " + *why +
                           (value.empty() ? " (unset removes a key)" : ""));
}

void RunSet(const Args& a) {
    // The first triple has fields of its own, so only the rest is counted: four further words make
    // one triple and leave 1 over.
    if (a.more.size() % 3 != 0)
        Fail(kUsage, "set takes SECTION KEY VALUE, then more such triples: " +
                         std::to_string(a.more.size() % 3) + " left over (see --help)");
    std::vector<Edit> edits{{Edit::Kind::Set, a.section, a.key, a.value}};
    for (size_t i = 0; i < a.more.size(); i += 3)
        edits.push_back({Edit::Kind::Set, a.more[i], a.more[i + 1], a.more[i + 2]});
    for (const Edit& e : edits) CheckSet(e.section, e.key, e.value);
    Change(a, edits, Use::ChangeOrCreate);
}

void RunUnset(const Args& a) {
    // hasKey decides, not an empty key: an empty KEY, as from an unset shell variable, is then
    // checked as a key and does not remove the whole section.
    Edit edit{a.hasKey ? Edit::Kind::UnsetKey : Edit::Kind::UnsetSection, a.section, a.key, {}};
    std::optional<std::string> why;
    if (a.hasKey)
        why = CConfig::SetRefusal(a.section, a.key, "");
    else if (a.section.empty())
        why = "empty section name";
    if (why) Fail(kRefused, "cannot unset " + Entry(a.section, a.key) + ": " + *why);
    // Use::Change makes a missing FILE an error here, where set and merge would create it.
    Change(a, {edit}, Use::Change);
}

void RunMerge(const Args& a) {
    // FILE and the OTHER files draw on the same stream, and a second read of it would find
    // nothing, so "merge - -" is turned down before anything is read.
    size_t stdins = a.file == "-" ? 1 : 0;
    for (const std::string& other : a.others) stdins += other == "-" ? 1 : 0;
    if (stdins > 1) Fail(kUsage, "standard input (-) can be read once only (see --help)");
    std::vector<Edit> edits;
    for (const std::string& other : a.others) {
        for (const TextLine& l : ScanText(ReadText(Examine(other, Use::Read)))) {
            // Repeats within one OTHER are skipped, so its first value counts, while across files
            // the later edit wins. With port 1 then 2 in the first file and 3 in the second, the
            // edits are 1 and 3, and FILE ends with 3.
            if (l.outcome != LineOutcome::Entry) continue;
            CheckSet(l.section, l.key, l.value,
                     other + ": line " + std::to_string(l.number) + ": ");
            edits.push_back({Edit::Kind::Set, l.section, l.key, l.value});
        }
    }
    // The OTHER files have been read in full by now, without a lock; only FILE is locked.
    Change(a, edits, Use::ChangeOrCreate);
}

// ---- list, lint ----

struct Listed {
    std::string section, key;
    const char* value;  // null when the store's calls cannot reach the entry
};

// Every entry, in the order of the library's own list.
std::vector<Listed> ListStore(CConfig& store) {
    // The first call only counts and the second fills the buffer, so the store must not change
    // between them. With a count of 0 the loop does not run.
    int count = store.GetList(nullptr, 0);
    std::vector<char> items(static_cast<size_t>(count) * CFG_LIST_ITEM_SIZE);
    store.GetList(items.data(), count);
    std::vector<Listed> listed;
    for (int i = 0; i < count; ++i) {
        const char* item = items.data() + static_cast<size_t>(i) * CFG_LIST_ITEM_SIZE;
        // An item is a record of fixed size, with the section at its start and the key at a fixed
        // offset, each read up to its NUL. The value is not part of it and is looked up by these
        // names.
        Listed l{item, item + CFG_LIST_KEY_OFFSET, nullptr};
        l.value = store.GetValue(l.section.c_str(), l.key.c_str());
        listed.push_back(std::move(l));
    }
    return listed;
}

void RunList(const Args& a) {
    std::optional<std::regex> match;
    try {
        if (!a.match.empty()) match = Extended(a.match);
    } catch (const std::regex_error& e) {
        Fail(kUsage, "--match " + a.match + ": " + e.what());
    }
    Target target = Examine(a.file, Use::Read);
    CConfig store;
    (void)store.Parse(ReadText(target).c_str());
    // ordered_json keeps the order of insertion and so the library's sorting. Starting from an
    // object makes an empty result print as {} and not as null.
    nlohmann::ordered_json sections = nlohmann::ordered_json::object();
    size_t shown = 0, unreachable = 0;
    for (const Listed& l : ListStore(store)) {
        if (!a.section.empty() && l.section != a.section) continue;
        std::string names = l.section + "/" + l.key;
        if (match && !std::regex_search(names, *match)) continue;
        // Counted after the filters, so an entry that cannot be reached matters only when it was
        // asked for.
        if (l.value == nullptr) {
            ++unreachable;
            continue;
        }
        ++shown;
        if (a.format == "json")
            sections[l.section][l.key] = l.value;
        else
            std::cout << names << " = " << l.value << '\n';
    }
    if (a.format == "json") std::cout << Json(sections, 2) << '\n';
    // The failures come after the output, so the entries that could be read are printed even when
    // the status is not 0. This one comes first: a section holding only unreachable entries gives
    // status 4, not 1.
    if (unreachable > 0)
        Fail(kRefused, a.file + ": " + std::to_string(unreachable) +
                           (unreachable == 1 ? " entry" : " entries") +
                           " left out: names too long for the library's calls (cfgtool lint "
                           "shows where)");
    if (shown == 0 && !a.section.empty())
        Fail(kNotThere, a.file + ": no entry in [" + a.section + "]");
    // Without a section or a pattern, a file with no entries is a success.
    if (shown == 0 && match) Fail(kNotThere, a.file + ": no entry matches " + a.match);
}

void RunLint(const Args& a) {
    std::vector<LintFinding> findings = LintText(ReadText(Examine(a.file, Use::Read)));
    for (const LintFinding& f : findings) std::cout << f.message << '\n';
    // Set directly and not through Fail, because the findings on stdout are the result and no
    // error line belongs on stderr.
    if (!findings.empty()) ExitStatus() = 1;
}

// Runs a command: a failure is one line on stderr and its exit status.
std::function<void()> Guarded(void (*run)(const Args&), std::shared_ptr<Args> args) {
    // The lambda holds its own share of args, which keeps the object alive after AddFileCommands
    // has returned. Only Failure is caught; other exceptions pass on to whoever runs the parser.
    return [run, args] {
        try {
            run(*args);
        } catch (const Failure& f) {
            std::cerr << "cfgtool: " << f.message << '\n';
            ExitStatus() = f.status;
        }
    };
}

// Repeats the Status values of file_access.h in words; a change there has to be made here too.
constexpr const char* kStatuses =
    "Exit status: 0 done; 1 no such key or section; 2 bad arguments; 3 FILE cannot be\n"
    "read or written; 4 refused (a name or value the library would not take or give\n"
    "back, a value not of the --type, an edit that would not read back); 5 the lock\n"
    "was not had within --wait seconds.";

constexpr const char* kEdits =
    "The edit is made in place: only the lines of the entries changed change, every\n"
    "other byte stays (comments, blank lines, lines the library ignores, order,\n"
    "spacing, CR LF or CR line ends, a byte-order mark, a missing last line end).\n"
    "A changed value replaces the value in the line the library reads (the first of\n"
    "repeated keys); a new key goes after the last entry line of its section, a new\n"
    "section at the end after an empty line, as \"KEY = VALUE\" with the line end of\n"
    "the line before. The new text is read back with the library's parser: when it\n"
    "would not give exactly the entries asked for, nothing is written (status 4).\n"
    "Writers of one FILE take turns: each holds a lock on .NAME.lock beside it (a\n"
    "link is followed first), waiting up to --wait seconds. The file is replaced\n"
    "atomically (new file, flush, rename), keeping its permission bits; a link is\n"
    "followed and its target replaced. FILE - reads standard input and writes the\n"
    "result to standard output. --rewrite writes the library's layout instead: one\n"
    "group per section, lines the library ignores dropped (named on stderr).";

// For the commands that share these statuses. lint writes its own footer, since its status 1 means
// that something was reported.
std::string Footer(const std::string& text) {
    return text + "\n" + kStatuses;
}

void AddFile(CLI::App* cmd, Args& a) {
    cmd->add_option("FILE", a.file, "the configuration file, or - for standard input")->required();
}

void AddEditOptions(CLI::App* cmd, Args& a) {
    // The check matters to TargetLock, which converts the wait to an unsigned number of
    // milliseconds; a negative one would be out of range. 0 is accepted.
    cmd->add_option("--wait", a.wait, "seconds to wait for another writer (default 10)")
        ->check(CLI::NonNegativeNumber);
    cmd->add_flag("--rewrite", a.rewrite,
                  "write the whole file in the library's layout instead of editing in place");
}

}  // namespace

void AddFileCommands(CLI::App& app) {
    // Every failure is one line on stderr.
    app.failure_message([](const CLI::App* top, const CLI::Error& e) {
        // When no subcommand was recognised, the first word left over is most likely a misspelt
        // one, so it is named: "cfgtool gte" gives "no subcommand gte". Other errors keep the
        // parser's own text.
        std::vector<std::string> rest = top->remaining();
        if (top->get_subcommands().empty() && !rest.empty())
            return "cfgtool: no subcommand " + rest.front() + " (see --help)\n";
        return "cfgtool: " + std::string(e.what()) + " (see --help)\n";
    });
    auto args = std::make_shared<Args>();

    CLI::App* get = app.add_subcommand("get", "Print the value of KEY in SECTION of FILE");
    AddFile(get, *args);
    get->add_option("SECTION", args->section, "the section name")->required();
    get->add_option("KEY", args->key, "the key within the section")->required();
    get->add_option("--default", args->fallback, "print this when FILE has no such key (exit 0)")
        ->each([args](const std::string&) { args->hasDefault = true; });
    get->add_option("--type", args->type, "int, bool or double: check the value and print it so")
        ->check(CLI::IsMember({"int", "bool", "double"}));
    get->add_option("--format", args->format, "text (the default) or json")
        ->check(CLI::IsMember({"text", "json"}));
    get->footer(
        Footer("The value is printed as the library reads it, followed by a line end. A key\n"
               "that FILE holds more than once gives the value the library takes (the first)\n"
               "and names on stderr the later lines that it ignores.\n"
               "--type int: a whole decimal or 0x number of 64 bits, printed in decimal;\n"
               "bool: true/false, yes/no, on/off or 1/0 (any case), printed true or false;\n"
               "double: a decimal number with an optional fraction and exponent, printed in\n"
               "its shortest form. A value not of the type gives status 4, and so does a\n"
               "--default that is not. --format json prints the value as JSON: a string, or\n"
               "with --type a number or true/false."));
    get->callback(Guarded(RunGet, args));

    CLI::App* set = app.add_subcommand("set", "Set KEY in SECTION of FILE to VALUE");
    AddFile(set, *args);
    set->add_option("SECTION", args->section, "the section name")->required();
    set->add_option("KEY", args->key, "the key within the section")->required();
    set->add_option("VALUE", args->value,
                    "the new value, 1 to " + std::to_string(CConfig::kMaxValue) + " bytes")
        ->required();
    // A flat list with no grouping by the parser, which is why RunSet checks that its length is a
    // multiple of three.
    set->add_option("MORE", args->more, "further SECTION KEY VALUE triples, set in the same save");
    AddEditOptions(set, *args);
    set->footer(
        Footer("FILE is created when it is missing (its folder must exist). Nothing is written\n"
               "when every KEY already holds its VALUE.\n" +
               std::string(kEdits) +
               "\nRefused, with the reason and status 4: what the library refuses (an empty\n"
               "section or key, section and key of more than " +
               std::to_string(CConfig::kMaxName - 1) +
               " bytes together, a value of\n"
               "more than " +
               std::to_string(CConfig::kMaxValue) +
               " bytes, a line break; \"/\", \"[\", \"]\" or a space at an end of\n"
               "the section; \"=\", a leading \"[\" or a space at an end of the key) and what\n"
               "the file could not give back (\"/\" in the key; an empty value).\n"
               "Put -- before a VALUE that begins with \"-\"."));
    set->callback(Guarded(RunSet, args));

    CLI::App* unset = app.add_subcommand(
        "unset", "Remove KEY from SECTION of FILE, or without KEY the whole SECTION");
    AddFile(unset, *args);
    unset->add_option("SECTION", args->section, "the section name")->required();
    unset->add_option("KEY", args->key, "the key within the section")
        ->each([args](const std::string&) { args->hasKey = true; });
    AddEditOptions(unset, *args);
    unset->footer(
        Footer("With KEY: every line of KEY in SECTION goes, so that no later repeat of it\n"
               "comes to take effect. Without KEY: the section's header lines and the entry\n"
               "lines under them go. Status 1, and FILE stays as it is, when there is no such\n"
               "key or section.\n" +
               std::string(kEdits)));
    unset->callback(Guarded(RunUnset, args));

    CLI::App* merge =
        app.add_subcommand("merge", "Set every entry of each OTHER file into FILE, in one save");
    AddFile(merge, *args);
    merge->add_option("OTHER", args->others, "files whose entries are set into FILE; - for stdin")
        ->required();
    AddEditOptions(merge, *args);
    merge->footer(
        Footer("Each OTHER is read as the library reads it; its entries are set into FILE in\n"
               "the order of its lines, and a later OTHER wins over an earlier one. Entries of\n"
               "FILE that no OTHER holds stay. FILE is created when it is missing.\n" +
               std::string(kEdits)));
    merge->callback(Guarded(RunMerge, args));

    CLI::App* list = app.add_subcommand("list", "Print the entries of FILE");
    AddFile(list, *args);
    // Optional here though it fills the same field as the required SECTION of get; left empty, it
    // means every section to RunList.
    list->add_option("SECTION", args->section, "only the entries of this section");
    list->add_option("--match", args->match,
                     "only entries whose \"section/key\" holds a match of this POSIX extended "
                     "regular expression");
    list->add_option("--format", args->format, "text (the default) or json")
        ->check(CLI::IsMember({"text", "json"}));
    list->footer(
        Footer("text: one \"section/key = value\" line per entry. json: an object of sections,\n"
               "each an object of keys and their values as strings; bytes that are not UTF-8\n"
               "are shown as U+FFFD. Both are sorted as the library sorts its list: by section,\n"
               "then key, bytes compared as unsigned numbers. Entries whose names are too long\n"
               "for the library's calls are left out, with a message (status 4). Status 1 when\n"
               "SECTION or --match is given and no entry is left to print."));
    list->callback(Guarded(RunList, args));

    CLI::App* lint = app.add_subcommand(
        "lint", "Report every line of FILE that the library does not take, and why");
    AddFile(lint, *args);
    lint->footer(
        "Each report is \"line N: reason\", one per reason, so a line can have several.\n"
        "Lines are counted as the library counts them (CR, LF, CR LF and LF CR each end\n"
        "one). A line longer than " +
        std::to_string(CConfig::kMaxLine) +
        " bytes is reported once, then each of the pieces\n"
        "the library cuts it into. Besides the lines the library ignores, lint reports\n"
        "lines it takes otherwise than they read: a name with a tab at an end, a key\n"
        "that begins with \"#\" or \";\" (there are no comments), entries that land in\n"
        "the section before an ignored header, a value holding \" ;\" or \" #\" (no inline\n"
        "comments) or ending with a space or tab, indented lines that look like\n"
        "continuation lines, text after a header's \"]\", a byte-order mark, names too\n"
        "long to look up, keys that a save in the library's layout would lose, and a\n"
        "NUL byte, which ends what the library reads.\n"
        "Not reported: empty lines, lines of only spaces and tabs, accepted headers.\n"
        "Exit status: 0 when nothing is reported; 1 when a line is; 2 bad arguments;\n"
        "3 FILE cannot be read.");
    lint->callback(Guarded(RunLint, args));
}
