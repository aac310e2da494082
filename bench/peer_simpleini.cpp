// SimpleIni, case-sensitive as cfgsvc is.
#include <string>

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION  // the template compiled here, as upstream ships it
#include <SimpleIni.h>

#include "peer_system.h"

namespace {

// Adapts SimpleIni to the System interface by passing each operation to one CSimpleIniCaseA,
// turning its result codes into bool and a null value into -1 or false.
class SimpleIni final : public System {
  public:
    bool ParseText(const Corpus& c) override {
        return ini_.LoadData(c.text.data(), c.text.size()) >= 0;
    }
    bool LoadFile(const char* path) override { return ini_.LoadFile(path) >= 0; }
    int Lookup(const char* s, const char* k) override {
        const char* v = ini_.GetValue(s, k, nullptr);
        // The cast keeps bytes from 0x80 up positive, apart from the -1 for absent.
        return v == nullptr ? -1 : static_cast<unsigned char>(v[0]);
    }
    bool Get(const char* s, const char* k, std::string* value) override {
        const char* v = ini_.GetValue(s, k, nullptr);
        if (v == nullptr) return false;
        *value = v;
        return true;
    }
    bool Update(const char* s, const char* k, const char* v) override {
        // Success has several codes here, one for an updated and one for an inserted value; only
        // failures are negative.
        return ini_.SetValue(s, k, v) >= 0;
    }
    bool Save(const char* path) override { return ini_.SaveFile(path, false) >= 0; }

  private:
    CSimpleIniCaseA ini_;  // case-sensitive, as the store is
};

}  // namespace

SystemInfo SimpleIniSystem() {
    return {"SimpleIni", [] { return std::make_unique<SimpleIni>(); }, true, true, true, ""};
}
