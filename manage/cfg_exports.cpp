// The exported functions on the user store and the system store: each tests
// the initialised flag, picks the store, and calls one store operation.
#include "cfg_mange.h"

namespace {
// Call only once the flag is seen set: GetCfgMange would otherwise construct a manager whose store
// pointers are still null.
IConfig* UserStore() {
    return GetCfgMange()->User();
}
IConfig* SystemStore() {
    return GetCfgMange()->System();
}
}  // namespace

// An empty value erases the entry; with no such entry it stores nothing and still gives 0.
int modify_cfg(const char* section, const char* key, const char* value) {
    return IsInitialised() ? UserStore()->SetString(section, key, value) : CFG_ENOINIT;
}

// The text lives in the entry's own buffer, so the pointer must not be used after the entry is
// erased.
const char* get_cfg(const char* section, const char* key) {
    return IsInitialised() ? UserStore()->GetValue(section, key) : nullptr;
}

// Copies under the store's lock, so the result outlives the entry. No capacity is passed: buffer
// must hold any stored value.
int get_cfgs(const char* section, const char* key, char* buffer) {
    return IsInitialised() ? UserStore()->GetString(section, key, buffer) : CFG_ENOINIT;
}

int modify_cfg_int(const char* section, const char* key, int value) {
    return IsInitialised() ? UserStore()->SetInt(section, key, value) : CFG_ENOINIT;
}

// Parses the leading digits of the stored text: "12ab" gives 12. A missing entry gives 0, just
// like a stored 0.
int get_cfg_int(const char* section, const char* key) {
    return IsInitialised() ? UserStore()->GetInt(section, key) : 0;
}

// Kept as text with eight decimals: 0.123456789 is stored as "0.12345679".
int modify_cfg_double(const char* section, const char* key, double value) {
    return IsInitialised() ? UserStore()->SetDouble(section, key, value) : CFG_ENOINIT;
}

double get_cfg_double(const char* section, const char* key) {
    return IsInitialised() ? UserStore()->GetDouble(section, key) : 0.0;
}

// Returns the count of all entries, even beyond capacity: with 5 entries and capacity 2, two are
// filled and 5 comes back.
int get_cfg_list(char* items, int capacity) {
    if (!IsInitialised()) return 0;
    return GetCfgMange()->UserList(items, capacity);
}

int modify_sys_cfg(const char* section, const char* key, const char* value) {
    return IsInitialised() ? SystemStore()->SetString(section, key, value) : CFG_ENOINIT;
}

const char* get_sys_cfg(const char* section, const char* key) {
    return IsInitialised() ? SystemStore()->GetValue(section, key) : nullptr;
}

int get_sys_cfgs(const char* section, const char* key, char* buffer) {
    return IsInitialised() ? SystemStore()->GetString(section, key, buffer) : CFG_ENOINIT;
}

int modify_sys_cfg_int(const char* section, const char* key, int value) {
    return IsInitialised() ? SystemStore()->SetInt(section, key, value) : CFG_ENOINIT;
}

int get_sys_cfg_int(const char* section, const char* key) {
    return IsInitialised() ? SystemStore()->GetInt(section, key) : 0;
}

int modify_sys_cfg_double(const char* section, const char* key, double value) {
    return IsInitialised() ? SystemStore()->SetDouble(section, key, value) : CFG_ENOINIT;
}

// Text that does not start with a number reads as 0.0.
double get_sys_cfg_double(const char* section, const char* key) {
    return IsInitialised() ? SystemStore()->GetDouble(section, key) : 0.0;
}
