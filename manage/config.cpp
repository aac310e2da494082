#include "config.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "trace.h"

namespace {

constexpr size_t kKeySize = CConfig::kMaxName + 1;  // compound keys formed from names
constexpr size_t kListHalf = CFG_LIST_KEY_OFFSET;

// A section and a key as the getters and SetString take them, checked, with
// the hash of their compound key "section/key". A section without "/" is
// looked up by the two names as they are; the compound key is formed only to
// be stored, or when the section holds "/" (then the split at the first "/"
// differs from the names given: a/b with c finds a with b/c).
class Names {
  public:
    // False when a name is missing, or no lookup could find the two.
    bool Check(const char* section, const char* key) {
        if (section == nullptr || key == nullptr) return false;
        section_ = section;
        key_ = key;
        if (!CConfig::LookupTakes(section_, key_)) return false;
        unsigned inSection = 0;
        uint64_t sectionHash = EntryMap::PartHash(section_, &inSection);
        uint64_t keyHash = EntryMap::PartHash(key_);
        slash_ = inSection & EntryMap::kHasSlash;
        hash_ = slash_ ? EntryMap::HashOf(Compound()) : EntryMap::Combine(sectionHash, keyHash);
        return true;
    }
    std::string_view Section() const { return section_; }
    bool SectionHasSlash() const { return slash_; }
    std::string_view Key() const { return key_; }
    // Caller holds the store's lock, to read at least.
    EntryMap::Entry* Find(const EntryMap& map) {
        return slash_ ? map.Find(Compound(), hash_) : map.Find(section_, key_, hash_);
    }
    std::string_view Compound() {
        memcpy(compound_, section_.data(), section_.size());
        compound_[section_.size()] = '/';
        memcpy(compound_ + section_.size() + 1, key_.data(), key_.size());
        return {compound_, section_.size() + 1 + key_.size()};
    }

  private:
    std::string_view section_, key_;
    bool slash_ = false;
    uint32_t hash_ = 0;
    char compound_[kKeySize];
};

// Writes text, cut to 127 bytes, with its terminator.
void PlaceListText(char* item, std::string_view text) {
    size_t n = std::min(text.size(), kListHalf - 1);
    memcpy(item, text.data(), n);
    item[n] = '\0';
}

}  // namespace

CConfig::CConfig() : lock_(sys_CreateSharedLock()) {}

CConfig::~CConfig() {
    sys_EnterExclusive(lock_);
    (void)SaveConfig(nullptr);  // a failure is traced; the store goes all the same
    ClearCfg();
    sys_LeaveExclusive(lock_);
    sys_DeleteSharedLock(lock_);
}

int CConfig::SetString(const char* section, const char* key, const char* value) {
    Names names;
    if (value == nullptr || !names.Check(section, key)) return CFG_EINVAL;
    std::string_view text(value, strlen(value));
    if (!ValueTakes(text)) return CFG_EINVAL;

    ExclusiveGuard hold(lock_);
    EntryMap::Entry* e = names.Find(cfgMap_);
    // An entry remembers that its names were taken: an update of it needs
    // the value's check alone. That holds for the one way to name it with a
    // section without "/"; a section with one is refused.
    if (e == nullptr || names.SectionHasSlash() || !EntryMap::Marked(e)) {
        if (SetRefusal(names.Section(), names.Key(), text)) return CFG_EINVAL;
        if (e != nullptr) EntryMap::Mark(e);
    }
    TRACE_DETAIL("%s set config: [%s]/%s=%s", path_, section, key, value);
    if (e != nullptr) {
        if (EntryMap::Holds(e, text)) return 0;
        modified_ = true;
        if (text.empty())
            cfgMap_.Erase(e);
        else
            cfgMap_.Assign(e, text);
    } else if (!text.empty()) {
        modified_ = true;
        InsertCfg(names.Compound(), text);
    }
    return 0;
}

const char* CConfig::GetValue(const char* section, const char* key) {
    Names names;  // checked and hashed before the lock: that needs none
    if (!names.Check(section, key)) return nullptr;
    // The caller reads the text after the lock is gone, so it must be in the
    // buffer that stays while the entry does. Once there, a reader finds it;
    // moving it there changes the entry, which takes the lock to write.
    {
        SharedGuard read(lock_);
        const EntryMap::Entry* e = names.Find(cfgMap_);
        if (e == nullptr) return nullptr;
        if (const char* text = EntryMap::HandedOut(e)) return text;
    }
    ExclusiveGuard hold(lock_);
    EntryMap::Entry* e = names.Find(cfgMap_);  // it may have gone meanwhile
    return e == nullptr ? nullptr : cfgMap_.HandOut(e);
}

int CConfig::GetString(const char* section, const char* key, char* buffer) {
    if (buffer == nullptr) return CFG_EINVAL;
    Names names;
    if (!names.Check(section, key)) return CFG_ENOTFOUND;
    SharedGuard hold(lock_);
    const EntryMap::Entry* e = names.Find(cfgMap_);
    if (e == nullptr) return CFG_ENOTFOUND;
    comm_strcpy(buffer, e->Value(), 0);
    return 0;
}

int CConfig::SetInt(const char* section, const char* key, int value) {
    char text[32] = {};
    snprintf(text, sizeof text, "%d", value);
    return SetString(section, key, text);
}

int CConfig::GetInt(const char* section, const char* key) {
    Names names;
    if (!names.Check(section, key)) return 0;
    SharedGuard hold(lock_);
    const EntryMap::Entry* e = names.Find(cfgMap_);
    // atoi, without its undefined behaviour on overflow
    return e == nullptr ? 0 : static_cast<int>(strtol(e->Value(), nullptr, 10));
}

int CConfig::SetDouble(const char* section, const char* key, double value) {
    // Huge numbers need more than kMaxValue characters in fixed-point notation.
    char text[kMaxValue + 1] = {};
    int length = snprintf(text, sizeof text, "%.8lf", value);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) return CFG_EINVAL;
    return SetString(section, key, text);
}

double CConfig::GetDouble(const char* section, const char* key) {
    Names names;
    if (!names.Check(section, key)) return 0.0;
    SharedGuard hold(lock_);
    const EntryMap::Entry* e = names.Find(cfgMap_);
    return e == nullptr ? 0.0 : strtod(e->Value(), nullptr);
}

int CConfig::GetList(char* items, int capacity) {
    ExclusiveGuard hold(lock_);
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
    (void)cfgMap_.Insert(compoundKey, EntryMap::HashOf(compoundKey), value);  // found none
    if (DebugTraceOn()) {
        std::string key(compoundKey), text(value);
        WriteTrace(4, nullptr, nullptr, 0, "InsertCfg %s = %s", key.c_str(), text.c_str());
    }
}

void CConfig::ClearCfg() {
    cfgMap_.Clear();
}
