#include "config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "trace.h"

namespace {

constexpr size_t kKeySize = 128;       // compound keys formed from names
constexpr size_t kListHalf = CFG_LIST_KEY_OFFSET;

bool HasLineBreak(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

// Forms "section/key" into key (kKeySize bytes); false when the names are
// missing, empty or together 127 bytes or longer.
bool FormKey(const char* section, const char* key, char* compound) {
    if (section == nullptr || key == nullptr || *section == '\0' || *key == '\0') return false;
    size_t s = strlen(section);
    size_t k = strlen(key);
    if (s + k >= kKeySize - 1) return false;
    memcpy(compound, section, s);
    compound[s] = '/';
    memcpy(compound + s + 1, key, k + 1);
    return true;
}

// Writes text, cut to 127 bytes, with its terminator.
void PlaceListText(char* item, std::string_view text) {
    size_t n = std::min(text.size(), kListHalf - 1);
    memcpy(item, text.data(), n);
    item[n] = '\0';
}

}  // namespace

CConfig::CConfig() : lock_(sys_InitializeCriticalSection()) {}

CConfig::~CConfig() {
    sys_EnterCriticalSection(lock_);
    (void)SaveConfig(nullptr);  // a failure is traced; the store goes all the same
    ClearCfg();
    sys_LeaveCriticalSection(lock_);
    sys_DeleteCriticalSection(lock_);
}

char* CConfig::FindLocked(const char* section, const char* key) {
    char compound[kKeySize];
    if (!FormKey(section, key, compound)) return nullptr;
    return cfgMap_.Find(compound);
}

int CConfig::SetString(const char* section, const char* key, const char* value) {
    char compound[kKeySize];
    if (value == nullptr || !FormKey(section, key, compound)) return CFG_EINVAL;
    if (get_char_cnt(section, '/') > 0 || strlen(value) >= EntryMap::kValueSize)
        return CFG_EINVAL;
    // A line break could never be read back and would inject lines into the file.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return CFG_EINVAL;

    TRACE_DETAIL("%s set config: [%s]/%s=%s", path_, section, key, value);
    LockGuard hold(lock_);
    char* stored = cfgMap_.Find(compound);
    if (stored != nullptr) {
        if (strcmp(stored, value) == 0) return 0;
        modified_ = true;
        if (*value == '\0')
            cfgMap_.Erase(compound);
        else
            comm_strcpy(stored, value, 0);
    } else if (*value != '\0') {
        modified_ = true;
        InsertCfg(compound, value);
    }
    return 0;
}

const char* CConfig::GetValue(const char* section, const char* key) {
    LockGuard hold(lock_);
    return FindLocked(section, key);
}

int CConfig::GetString(const char* section, const char* key, char* buffer) {
    if (buffer == nullptr) return CFG_EINVAL;
    LockGuard hold(lock_);
    const char* stored = FindLocked(section, key);
    if (stored == nullptr) return CFG_ENOTFOUND;
    comm_strcpy(buffer, stored, 0);
    return 0;
}

int CConfig::SetInt(const char* section, const char* key, int value) {
    char text[32] = {};
    snprintf(text, sizeof text, "%d", value);
    return SetString(section, key, text);
}

int CConfig::GetInt(const char* section, const char* key) {
    LockGuard hold(lock_);
    const char* stored = FindLocked(section, key);
    // atoi, without its undefined behaviour on overflow
    return stored == nullptr ? 0 : static_cast<int>(strtol(stored, nullptr, 10));
}

int CConfig::SetDouble(const char* section, const char* key, double value) {
    // Huge numbers need more than 255 characters in fixed-point notation.
    char text[EntryMap::kValueSize] = {};
    int length = snprintf(text, sizeof text, "%.8lf", value);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) return CFG_EINVAL;
    return SetString(section, key, text);
}

double CConfig::GetDouble(const char* section, const char* key) {
    LockGuard hold(lock_);
    const char* stored = FindLocked(section, key);
    return stored == nullptr ? 0.0 : strtod(stored, nullptr);
}

int CConfig::GetList(char* items, int capacity) {
    LockGuard hold(lock_);
    int count = static_cast<int>(cfgMap_.Size());
    if (items == nullptr || capacity <= 0) return count;

    using Names = std::pair<std::string_view, std::string_view>;
    std::vector<Names> placed;
    placed.reserve(static_cast<size_t>(std::min(count, capacity)));
    cfgMap_.ForEach([&](std::string_view compound, const char*) {
        if (placed.size() >= static_cast<size_t>(capacity)) return;
        size_t slash = compound.find('/');
        std::string_view section = compound.substr(0, slash);
        std::string_view key = compound.substr(slash + 1);
        placed.emplace_back(section.substr(0, kListHalf - 1), key.substr(0, kListHalf - 1));
    });
    std::sort(placed.begin(), placed.end());
    for (const Names& names : placed) {
        PlaceListText(items, names.first);
        PlaceListText(items + kListHalf, names.second);
        items += CFG_LIST_ITEM_SIZE;
    }
    return count;
}

void CConfig::InsertCfg(std::string_view compoundKey, std::string_view value) {
    char* buffer = cfgMap_.Insert(compoundKey);
    memcpy(buffer, value.data(), value.size());  // the buffer came zero-filled
    if (DebugTraceOn()) {
        std::string key(compoundKey);
        WriteTrace(4, nullptr, nullptr, 0, "InsertCfg %s = %s", key.c_str(), buffer);
    }
}

void CConfig::ClearCfg() { cfgMap_.Clear(); }
