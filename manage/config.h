// CConfig: the one store class behind IConfig. The entry operations live in
// config.cpp, the text format (Load, Parse, Save and their helpers) in
// config_text.cpp.
#pragma once

#include <string>
#include <string_view>

#include "basalt.h"
#include "cfgsvc.h"
#include "entry_map.h"
#include "parse_observer.h"

class CConfig final : public IConfig {
  public:
    CConfig();
    ~CConfig() override;
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    int Load(const char* path) override;
    int Parse(const char* text) override;
    int Save(const char* path) override;
    int SetString(const char* section, const char* key, const char* value) override;
    const char* GetValue(const char* section, const char* key) override;
    int GetString(const char* section, const char* key, char* buffer) override;
    int SetInt(const char* section, const char* key, int value) override;
    int GetInt(const char* section, const char* key) override;
    int SetDouble(const char* section, const char* key, double value) override;
    double GetDouble(const char* section, const char* key) override;
    int GetList(char* items, int capacity) override;

    // Parse, telling observer (may be null) what became of every line.
    int ParseObserved(const char* text, ParseObserver* observer);

    // Splits an entry line into its trimmed key and its value: Entry when
    // the line is an acceptable entry, otherwise why it is not.
    static LineOutcome SplitCfgLine(std::string_view line, std::string_view* key,
                                    std::string_view* value);

  private:
    // Caller holds lock_ and has found no entry for compoundKey.
    void InsertCfg(std::string_view compoundKey, std::string_view value);
    // Caller holds lock_.
    void ClearCfg();
    void ReadConfig();
    // Caller holds lock_. False when the file could not be written.
    bool SaveConfig(const char* path);

    bool modified_ = false;
    SysLock* lock_;
    char path_[kPathSize] = {};
    EntryMap cfgMap_;
};
