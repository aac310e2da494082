// The configuration text format: reading a store from text and writing it
// back grouped by section.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "trace.h"

namespace {

constexpr size_t kMaxLine = 1023;

std::string_view TrimSpaces(std::string_view text) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// Cuts the next line at p (which is not at the terminating NUL): up to CR,
// LF, the pairs CR LF and LF CR, the NUL, or 1023 bytes. ended tells whether
// a line end was consumed.
std::string_view CutLine(const char*& p, bool* ended) {
    const char* start = p;
    size_t n = 0;
    *ended = false;
    for (;;) {
        if (n == kMaxLine) return {start, n};
        char c = *p++;
        if (c == '\r' || c == '\n') {
            if (*p == (c == '\r' ? '\n' : '\r')) ++p;
            *ended = true;
            return {start, n};
        }
        ++n;
        if (*p == '\0') return {start, n};
    }
}

// A header line is "[" followed by text with no "[", one "]" and no "/";
// the section is the text before the "]" with spaces trimmed.
LineOutcome ReadHeader(std::string_view line, std::string* section) {
    std::string_view rest = line.substr(1);
    size_t close = rest.find(']');
    if (rest.find('[') != std::string_view::npos) return LineOutcome::HeaderOpenAgain;
    if (close == std::string_view::npos) return LineOutcome::HeaderNoClose;
    if (rest.find(']', close + 1) != std::string_view::npos) return LineOutcome::HeaderCloseAgain;
    if (rest.find('/') != std::string_view::npos) return LineOutcome::HeaderSlash;
    section->assign(TrimSpaces(rest.substr(0, close)));
    return LineOutcome::Header;
}

struct Group {
    std::string_view section;
    std::string lines;
};

}  // namespace

LineOutcome CConfig::SplitCfgLine(std::string_view line, std::string_view* key,
                                  std::string_view* value) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return LineOutcome::NoEquals;
    std::string_view name = line.substr(0, equals);
    if (name.find('/') != std::string_view::npos) return LineOutcome::KeySlash;
    std::string_view rest = line.substr(equals + 1);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    // A plain loop: find_first_of would search its set once for every byte.
    size_t end = 0;
    while (end < rest.size() && rest[end] != '\r' && rest[end] != '\n') ++end;
    rest = rest.substr(0, end);
    *key = TrimSpaces(name);
    *value = rest;
    if (key->empty()) return LineOutcome::EmptyKey;
    if (value->empty()) return LineOutcome::EmptyValue;
    if (value->size() >= EntryMap::kValueSize) return LineOutcome::ValueTooLong;
    return LineOutcome::Entry;
}

int CConfig::Parse(const char* text) { return ParseObserved(text, nullptr); }

int CConfig::ParseObserved(const char* text, ParseObserver* observer) {
    if (text == nullptr) text = "";
    std::string section;  // empty: no current section
    std::string compound;
    size_t number = 1;
    bool cut = false;
    LockGuard hold(lock_);
    ClearCfg();
    for (const char* p = text; *p != '\0';) {
        bool ended = false;
        std::string_view line = CutLine(p, &ended);
        if (DebugTraceOn()) {
            std::string copy(line);
            WriteTrace(4, nullptr, nullptr, 0, "read line: %s", copy.c_str());
        }
        std::string_view key, value;
        LineOutcome outcome;
        if (!line.empty() && line[0] == '[') {
            outcome = ReadHeader(line, &section);
        } else if (line.empty()) {
            outcome = LineOutcome::Blank;
        } else {
            outcome = SplitCfgLine(line, &key, &value);
            if (outcome == LineOutcome::Entry && section.empty()) outcome = LineOutcome::NoSection;
            if (outcome == LineOutcome::Entry) {
                compound.assign(section).append(1, '/').append(key);
                if (cfgMap_.Find(compound) == nullptr)
                    InsertCfg(compound, value);
                else
                    outcome = LineOutcome::Duplicate;
            }
        }
        if (observer != nullptr) {
            // Cut only when line bytes follow: a full line that ends right
            // after the limit, or at the end of the text, was read whole.
            cut = cut ||
                  (!ended && line.size() == kMaxLine && *p != '\0' && *p != '\r' && *p != '\n');
            observer->OnLine(ParsedLine{number, cut, line, outcome, section, key});
        }
        if (ended) {
            ++number;
            cut = false;
        }
    }
    return 0;
}

void CConfig::ReadConfig() {
    IFiles* file = nullptr;
    CreateFiles(&file);
    int result = file->Open(path_, FileMode::Read);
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
    CreateFiles(&file);
    int result = file->Open(target, FileMode::Replace);
    TRACE_DETAIL("open file to save: %s ret=%d", target, result);
    if (result == 0) result = file->Truncate();
    if (result == 0 && cfgMap_.Size() > 0) {
        // Group the entry lines by section, sections in the order first met.
        std::vector<Group> groups;
        std::unordered_map<std::string_view, size_t> bySection;
        size_t total = 0;
        cfgMap_.ForEach([&](std::string_view compound, const char* value) {
            size_t slash = compound.find('/');
            std::string_view section = compound.substr(0, slash);
            std::string_view key = compound.substr(slash + 1);
            size_t index = groups.size();
            if (!groups.empty() && groups.back().section == section) {
                index = groups.size() - 1;
            } else {
                auto [it, added] = bySection.try_emplace(section, groups.size());
                if (added) groups.push_back(Group{section, {}});
                index = it->second;
            }
            std::string& lines = groups[index].lines;
            lines.append(key).append(" = ").append(value).append(1, '\n');
            total += key.size() + strlen(value) + 4;
        });
        std::string out;
        out.reserve(total + groups.size() * 4 + bySection.size());
        for (const Group& g : groups) {
            out.append(1, '[').append(g.section).append("]\n");
            out.append(g.lines).append(1, '\n');
        }
        result = file->Write(out.data(), out.size());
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
    LockGuard hold(lock_);
    return SaveConfig(path) ? 0 : CFG_EINVAL;
}
