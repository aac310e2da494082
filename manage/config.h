// CConfig: the one store class behind IConfig. The entry operations live in
// config.cpp, the text format (Load, Parse, Save and their helpers) in
// config_text.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "basalt.h"
#include "basalt_port.h"
#include "cfgsvc.h"
#include "entry_map.h"
#include "parse_observer.h"

class CConfig final : public IConfig {
  public:
    // The limits of a store, for everything that reads, writes or checks its
    // files. A line is read up to kMaxLine bytes; the rest of a longer one is
    // read as the next line.
    static constexpr size_t kMaxLine = 1023;
    // A value is 1 to kMaxValue bytes: a CFG_VALUE_SIZE buffer holds it.
    static constexpr size_t kMaxValue = CFG_VALUE_SIZE - 1;
    // A name, the compound key "section/key" or an append-file's name, is at
    // most kMaxName bytes: half a key-list item holds it.
    static constexpr size_t kMaxName = CFG_LIST_KEY_OFFSET - 1;

    // Whether a lookup can find section/key: neither name empty, the two at
    // most kMaxName - 1 bytes together. Inline: every call asks.
    static bool LookupTakes(std::string_view section, std::string_view key) {
        return !section.empty() && !key.empty() && section.size() + key.size() <= kMaxName - 1;
    }
    // Why LookupTakes refuses section/key, or nothing.
    static std::optional<std::string> LookupRefusal(std::string_view section, std::string_view key);
    // Why SetString refuses these names and value, or nothing when it takes
    // them (an empty value removes the entry). Besides what LookupRefusal
    // tells, it refuses what the file could not give back as set: a line
    // break anywhere; "/", "[" or "]" in the section; "=" in the key, or a
    // key that begins with "["; a space at an end of either name; a value
    // longer than kMaxValue.
    static std::optional<std::string> SetRefusal(std::string_view section, std::string_view key,
                                                 std::string_view value);
    // The part of SetRefusal about the value alone: no line break, at most
    // kMaxValue bytes. Inline: every SetString asks.
    static bool ValueTakes(std::string_view value) {
        return value.size() <= kMaxValue && !HoldsLineBreak(value);
    }
    // Why ValueTakes refuses value, or nothing.
    static std::optional<std::string> ValueRefusal(std::string_view value);
    // Why a file edited to hold this entry would not read it back as set, or
    // nothing: what SetRefusal tells, and what the parser ignores, an empty
    // value or a key that holds "/".
    static std::optional<std::string> FileRefusal(std::string_view section, std::string_view key,
                                                  std::string_view value);

    CConfig();
    ~CConfig() override;
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    [[nodiscard]] int Load(const char* path) override;
    int Parse(const char* text) override;
    [[nodiscard]] int Save(const char* path) override;
    [[nodiscard]] int SetString(const char* section, const char* key, const char* value) override;
    const char* GetValue(const char* section, const char* key) override;
    [[nodiscard]] int GetString(const char* section, const char* key, char* buffer) override;
    [[nodiscard]] int SetInt(const char* section, const char* key, int value) override;
    int GetInt(const char* section, const char* key) override;
    [[nodiscard]] int SetDouble(const char* section, const char* key, double value) override;
    double GetDouble(const char* section, const char* key) override;
    int GetList(char* items, int capacity) override;

    // The file the store is bound to ("" before the first Load).
    const char* File() const { return path_; }

    // Parse, telling observer (may be null) what became of every line.
    int ParseObserved(const char* text, ParseObserver* observer);

    // Splits an entry line into its trimmed key and its value: Entry when
    // the line is an acceptable entry, otherwise why it is not.
    static LineOutcome SplitCfgLine(std::string_view line, std::string_view* key,
                                    std::string_view* value);

  private:
    // A line break would inject lines into the file.
    static bool HoldsLineBreak(std::string_view text) {
        return port::HoldsAnyOf<'\r', '\n'>(text.data(), text.size());
    }
    // Caller holds lock_ to write and has found no entry for compoundKey.
    void InsertCfg(std::string_view compoundKey, std::string_view value) CFG_REQUIRES(lock_);
    // Caller holds lock_ to write.
    void ClearCfg() CFG_REQUIRES(lock_);
    void ReadConfig();
    // Caller holds lock_ to write. False when the file could not be written.
    [[nodiscard]] bool SaveConfig(const char* path) CFG_REQUIRES(lock_);

    bool modified_ CFG_GUARDED_BY(lock_) = false;
    // Lookups share it; everything that changes the store or walks it
    // (SetString, Parse, Load, Save, GetList) holds it alone.
    SysSharedLock* lock_;
    char path_[kPathSize] = {};
    EntryMap cfgMap_ CFG_GUARDED_BY(lock_);
};
