// The configuration text format: reading a store from text and writing it
// back grouped by section.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "basalt_port.h"
#include "config.h"
#include "trace.h"

namespace {

constexpr size_t kMaxLine = CConfig::kMaxLine;

std::string_view TrimSpaces(std::string_view text) {
    size_t start = 0, end = text.size();
    while (start < end && text[start] == ' ') ++start;
    while (end > start && text[end - 1] == ' ') --end;
    return text.substr(start, end - start);
}

// Cuts the next line at p, which is before end (the text's NUL): up to CR,
// LF, the pairs CR LF and LF CR, the end, or kMaxLine bytes. ended tells whether
// a line end was consumed.
std::string_view CutLine(const char*& p, const char* end, const char* begin, bool* ended) {
    const char* limit = static_cast<size_t>(end - p) > kMaxLine ? p + kMaxLine : end;
    const char* stop = port::FindLineBreak(p, limit, begin);
    std::string_view line(p, static_cast<size_t>(stop - p));
    *ended = stop != limit;
    if (*ended) {
        char c = *stop++;
        if (*stop == (c == '\r' ? '\n' : '\r')) ++stop;  // *end is the NUL: never a match
    }
    p = stop;
    return line;
}

// A header line is "[" followed by text with no "[", one "]" and no "/";
// the section is the text before the "]" with spaces trimmed.
LineOutcome ReadHeader(std::string_view line, std::string_view* section) {
    std::string_view rest = line.substr(1);
    size_t close = rest.find(']');
    if (rest.find('[') != std::string_view::npos) return LineOutcome::HeaderOpenAgain;
    if (close == std::string_view::npos) return LineOutcome::HeaderNoClose;
    if (rest.find(']', close + 1) != std::string_view::npos) return LineOutcome::HeaderCloseAgain;
    if (rest.find('/') != std::string_view::npos) return LineOutcome::HeaderSlash;
    *section = TrimSpaces(rest.substr(0, close));
    return LineOutcome::Header;
}

// SplitCfgLine for a line that holds no CR or LF, as every line that
// CutLine gives.
LineOutcome SplitLine(std::string_view line, std::string_view* key, std::string_view* value) {
    const char* equals = static_cast<const char*>(memchr(line.data(), '=', line.size()));
    if (equals == nullptr) return LineOutcome::NoEquals;
    std::string_view name(line.data(), static_cast<size_t>(equals - line.data()));
    if (memchr(name.data(), '/', name.size()) != nullptr) return LineOutcome::KeySlash;
    std::string_view rest = line.substr(name.size() + 1);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    *key = TrimSpaces(name);
    *value = rest;
    if (key->empty()) return LineOutcome::EmptyKey;
    if (value->empty()) return LineOutcome::EmptyValue;
    if (value->size() > CConfig::kMaxValue) return LineOutcome::ValueTooLong;
    return LineOutcome::Entry;
}

// "key = value". Names and values read from a file can make that longer
// than a line the parser reads, which would lose the entry at the next
// load: such an entry is written in the shortest form that reads back the
// same, "key=value", or "key= value" when the value begins with a space
// (the parser skips one space after the "="). That form always fits, as it
// is never longer than the line the entry was read from.
std::string_view Separator(std::string_view key, std::string_view value) {
    if (key.size() + 3 + value.size() <= kMaxLine) return " = ";
    return value[0] == ' ' ? "= " : "=";
}

// One section of the saved text: where its bytes go and how many there are.
struct Group {
    std::string_view section;
    size_t size;    // header, entry lines and the empty line
    size_t cursor;  // where its next entry line goes
};

}  // namespace

LineOutcome CConfig::SplitCfgLine(std::string_view line, std::string_view* key,
                                  std::string_view* value) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return LineOutcome::NoEquals;
    // Only the value ends at a CR or LF; the name before the "=" is taken whole.
    std::string_view rest = line.substr(equals + 1);
    const char* stop = port::FindLineBreak(rest.data(), rest.data() + rest.size(), line.data());
    return SplitLine(line.substr(0, equals + 1 + static_cast<size_t>(stop - rest.data())), key,
                     value);
}

int CConfig::Parse(const char* text) {
    return ParseObserved(text, nullptr);
}

// One pass over the text, without copies: each line is examined where it
// lies, and the compound key is formed in a buffer that holds the current
// section once, followed by "/" and the key of each line.
int CConfig::ParseObserved(const char* text, ParseObserver* observer) {
    if (text == nullptr) text = "";
    const char* const end = text + strlen(text);
    // (A section and a key come from lines of at most kMaxLine bytes.)
    char compound[2 * (kMaxLine + 1)];
    size_t sectionLength = 0;  // 0: no current section
    uint64_t sectionHash = 0;
    ExclusiveGuard hold(lock_);
    ClearCfg();
    // Built twice, so that a parse without an observer does not even count
    // its lines.
    auto parse = [&](auto observed) CFG_REQUIRES(lock_) {
        size_t number = 1;
        bool cut = false;
        for (const char* p = text; p != end;) {
            bool ended = false;
            std::string_view line = CutLine(p, end, text, &ended);
            const bool traced = DebugTraceOn();
            if (traced) {
                std::string copy(line);
                WriteTrace(4, nullptr, nullptr, 0, "read line: %s", copy.c_str());
            }
            std::string_view key, value;
            LineOutcome outcome;
            if (line.empty()) {
                outcome = LineOutcome::Blank;
            } else if (line[0] == '[') {
                std::string_view section;
                outcome = ReadHeader(line, &section);
                if (outcome == LineOutcome::Header) {
                    memcpy(compound, section.data(), section.size());
                    compound[section.size()] = '/';
                    sectionLength = section.size();
                    sectionHash = EntryMap::PartHash(section);
                }
            } else {
                outcome = SplitLine(line, &key, &value);
                if (outcome == LineOutcome::Entry && sectionLength == 0)
                    outcome = LineOutcome::NoSection;
                if (outcome == LineOutcome::Entry) {
                    memcpy(compound + sectionLength + 1, key.data(), key.size());
                    std::string_view name(compound, sectionLength + 1 + key.size());
                    // Neither the section nor the key holds "/".
                    uint32_t hash = EntryMap::Combine(sectionHash, EntryMap::PartHash(key));
                    // The first value of a key stays. Entries are added in
                    // bulk and looked up all at once at the end, unless each
                    // line's outcome is wanted right away.
                    if (decltype(observed)::value || traced) {
                        cfgMap_.Index();
                        if (cfgMap_.Find(name, hash) == nullptr)
                            InsertCfg(name, value);  // traces
                        else
                            outcome = LineOutcome::Duplicate;
                    } else {
                        cfgMap_.Append(name, hash, value);
                    }
                }
            }
            if constexpr (decltype(observed)::value) {
                // Cut only when line bytes follow: a full line that ends right
                // after the limit, or at the end of the text, was read whole.
                cut = cut ||
                      (!ended && line.size() == kMaxLine && *p != '\0' && *p != '\r' && *p != '\n');
                std::string_view section(compound, sectionLength);
                observer->OnLine(ParsedLine{number, cut, line, outcome, section, key});
                if (ended) {
                    ++number;
                    cut = false;
                }
            }
        }
        cfgMap_.Index();
    };
    if (observer != nullptr)
        parse(std::true_type{});
    else
        parse(std::false_type{});
    return 0;
}

void CConfig::ReadConfig() {
    IFiles* file = nullptr;
    int result = CreateFiles(&file);
    if (result == 0) result = file->Open(path_, FileMode::Read);
    TRACE_DETAIL("open file to read: %s ret=%d", path_, result);
    if (result != 0) {
        ReleaseFiles(&file);
        TRACE_FAILURE(2, "CConfig::ReadConfig", 297, "open file %s error.", path_);
        return;
    }
    size_t size = static_cast<size_t>(file->GetSize());
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1]);
    if (text) {
        // Only bytes that were read reach the parser.
        size_t got = file->Read(text.get(), size);
        text[got] = '\0';
        static_cast<IConfig*>(this)->Parse(text.get());
    }
    ReleaseFiles(&file);
}

int CConfig::Load(const char* path) {
    if (path == nullptr || *path == '\0' || strlen(path) >= kPathSize) return CFG_EINVAL;
    comm_strcpy(path_, path, 0);
    ReadConfig();
    return 0;
}

bool CConfig::SaveConfig(const char* path) {
    if (!modified_) return true;
    const char* target = path != nullptr ? path : path_;
    IFiles* file = nullptr;
    int result = CreateFiles(&file);
    if (result == 0) result = file->Open(target, FileMode::Replace);
    TRACE_DETAIL("open file to save: %s ret=%d", target, result);
    if (result == 0) result = file->Truncate();
    if (result == 0 && cfgMap_.Size() > 0) {
        // Two walks over the entries: the first finds the sections in the
        // order first met and the size of each group, the second writes
        // every entry line straight to its place in the text.
        std::vector<Group> groups;
        std::unordered_map<std::string_view, size_t> bySection;
        auto groupOf = [&](std::string_view section, size_t last) {
            if (last < groups.size() && groups[last].section == section) return last;
            auto [it, added] = bySection.try_emplace(section, groups.size());
            if (added) groups.push_back(Group{section, section.size() + 4, 0});  // "[", "]\n", "\n"
            return it->second;
        };
        size_t last = SIZE_MAX;
        cfgMap_.ForEach([&](std::string_view compound, const char* text) {
            size_t slash = compound.find('/');
            std::string_view key = compound.substr(slash + 1), value(text);
            last = groupOf(compound.substr(0, slash), last);
            groups[last].size += key.size() + Separator(key, value).size() + value.size() + 1;
        });
        size_t total = 0;
        for (Group& g : groups) {
            g.cursor = total;
            total += g.size;
        }
        std::unique_ptr<char[]> out(new char[total]);
        auto put = [&](size_t& at, std::string_view bytes) {
            memcpy(out.get() + at, bytes.data(), bytes.size());
            at += bytes.size();
        };
        for (Group& g : groups) {
            size_t at = g.cursor;
            put(at, "[");
            put(at, g.section);
            put(at, "]\n");
            out[g.cursor + g.size - 1] = '\n';  // the empty line after the group
            g.cursor = at;
        }
        last = SIZE_MAX;
        cfgMap_.ForEach([&](std::string_view compound, const char* text) {
            size_t slash = compound.find('/');
            std::string_view key = compound.substr(slash + 1), value(text);
            last = groupOf(compound.substr(0, slash), last);
            size_t& at = groups[last].cursor;
            put(at, key);
            put(at, Separator(key, value));
            put(at, value);
            put(at, "\n");
        });
        result = file->Write(out.get(), total);
    }
    if (result == 0) result = file->Commit();
    ReleaseFiles(&file);
    if (result != 0) {
        TRACE_FAILURE(1, "CConfig::SaveConfig", 332, "open file: %s fail %d", target, result);
        return false;
    }
    modified_ = false;
    return true;
}

int CConfig::Save(const char* path) {
    ExclusiveGuard hold(lock_);
    return SaveConfig(path) ? 0 : CFG_EINVAL;
}
