// The exported functions for free-standing stores. A null store is refused
// rather than followed.
#include <new>

#include "cfgsvc.h"
#include "config.h"

// Creates a CConfig and hands it out as an IConfig, which the caller owns until release_iconfig
// deletes it. The calls in between test the store pointer and forward to the method of the same
// name, passing the other arguments on untested.
int create_iconfig(IConfig** out) {
    if (out == nullptr) return CFG_EINVAL;
    *out = new (std::nothrow) CConfig;
    return 0;
}

int release_iconfig(IConfig* cfg) {
    // Unlike a plain delete, a null store is reported as an error; after a successful release the
    // pointer must not be used again.
    if (cfg == nullptr) return CFG_EINVAL;
    delete cfg;
    return 0;
}

int IConfig_Load(IConfig* cfg, const char* path) {
    return cfg ? cfg->Load(path) : CFG_EINVAL;
}
int IConfig_Save(IConfig* cfg, const char* path) {
    return cfg ? cfg->Save(path) : CFG_EINVAL;
}
int IConfig_Parse(IConfig* cfg, const char* text) {
    return cfg ? cfg->Parse(text) : CFG_EINVAL;
}

int IConfig_SetString(IConfig* cfg, const char* section, const char* key, const char* value) {
    return cfg ? cfg->SetString(section, key, value) : CFG_EINVAL;
}

int IConfig_GetString(IConfig* cfg, const char* section, const char* key, char* buffer) {
    return cfg ? cfg->GetString(section, key, buffer) : CFG_EINVAL;
}

int IConfig_SetInt(IConfig* cfg, const char* section, const char* key, int value) {
    return cfg ? cfg->SetInt(section, key, value) : CFG_EINVAL;
}

int IConfig_GetInt(IConfig* cfg, const char* section, const char* key) {
    // The return value is the setting itself, so a null store yields 0, which a caller cannot tell
    // from a setting of 0.
    return cfg ? cfg->GetInt(section, key) : 0;
}

int IConfig_SetDouble(IConfig* cfg, const char* section, const char* key, double value) {
    return cfg ? cfg->SetDouble(section, key, value) : CFG_EINVAL;
}

double IConfig_GetDouble(IConfig* cfg, const char* section, const char* key) {
    return cfg ? cfg->GetDouble(section, key) : 0.0;
}

int IConfig_GetList(IConfig* cfg, char* items) {
    // The second argument is fixed at 0; callers of this export cannot choose it.
    return cfg ? cfg->GetList(items, 0) : CFG_EINVAL;
}
