// iniparser, which reads files only.
#include <cstdio>
#include <cstring>
#include <string>

#include <iniparser/iniparser.h>

#include "peer_system.h"

namespace {

// Adapts iniparser to the System interface around one dictionary, which LoadFile replaces and the
// other operations read or change. ParseText also ends in LoadFile, and KeyOf joins section and
// key into the single name that iniparser's calls take.
class Iniparser final : public System {
  public:
    Iniparser() { iniparser_set_error_callback(&Iniparser::Quiet); }
    ~Iniparser() override {
        if (d_ != nullptr) iniparser_freedict(d_);
    }
    // iniparser reads only files; the memory-resident copy of the text is one.
    bool ParseText(const Corpus& c) override { return LoadFile(c.memPath.c_str()); }
    bool LoadFile(const char* path) override {
        // The old dictionary goes before the new load, and d_ takes the result even when it is
        // null, so the destructor cannot free the old one a second time.
        if (d_ != nullptr) iniparser_freedict(d_);
        d_ = iniparser_load(path);
        return d_ != nullptr;
    }
    int Lookup(const char* s, const char* k) override {
        char key[512];
        const char* v = iniparser_getstring(d_, KeyOf(s, k, key), nullptr);
        // Without the cast, a first byte of 0xFF would read as -1, the mark for absent, where char
        // is signed.
        return v == nullptr ? -1 : static_cast<unsigned char>(v[0]);
    }
    bool Get(const char* s, const char* k, std::string* value) override {
        char key[512];
        const char* v = iniparser_getstring(d_, KeyOf(s, k, key), nullptr);
        if (v == nullptr) return false;
        *value = v;
        return true;
    }
    bool Update(const char* s, const char* k, const char* v) override {
        char key[512];
        return iniparser_set(d_, KeyOf(s, k, key), v) == 0;
    }
    bool Save(const char* path) override {
        FILE* f = fopen(path, "w");
        if (f == nullptr) return false;
        iniparser_dump_ini(d_, f);
        return fclose(f) == 0;
    }

  private:
    static int Quiet(const char*, ...) { return 0; }
    static const char* KeyOf(const char* s, const char* k, char* key) {
        size_t a = strlen(s), b = strlen(k);
        memcpy(key, s, a);
        key[a] = ':';
        // Copying b + 1 bytes brings the terminator along: "net" and "port" give "net:port", 9
        // bytes in all.
        memcpy(key + a + 1, k, b + 1);
        return key;
    }
    dictionary* d_ = nullptr;
};

}  // namespace

SystemInfo IniparserSystem() {
    return {"iniparser", [] { return std::make_unique<Iniparser>(); },
            false,       true,
            true,        "reads files only: parse+store reads a memory-resident file (memfd)"};
}
