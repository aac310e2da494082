// cfgsvc itself, through CConfig.
#include <string>

#include "cfgsvc.h"
#include "config.h"

#include "peer_system.h"

namespace {

class Cfgsvc final : public System {
  public:
    // A store that was changed writes itself back to the file it was loaded
    // from when it goes; the corpus files must stay as they are.
    ~Cfgsvc() override { (void)cfg_.Save((BenchFolder() + "/discarded.ini").c_str()); }
    bool ParseText(const Corpus& c) override { return cfg_.Parse(c.text.c_str()) == 0; }
    bool LoadFile(const char* path) override { return cfg_.Load(path) == 0; }
    int Lookup(const char* s, const char* k) override {
        char buffer[CFG_VALUE_SIZE];
        return cfg_.GetString(s, k, buffer) == 0 ? static_cast<unsigned char>(buffer[0]) : -1;
    }
    bool Get(const char* s, const char* k, std::string* value) override {
        char buffer[CFG_VALUE_SIZE];
        if (cfg_.GetString(s, k, buffer) != 0) return false;
        *value = buffer;
        return true;
    }
    bool Update(const char* s, const char* k, const char* v) override {
        return cfg_.SetString(s, k, v) == 0;
    }
    bool Save(const char* path) override { return cfg_.Save(path) == 0; }
    CConfig& Store() { return cfg_; }

  private:
    CConfig cfg_;
};

}  // namespace

SystemInfo CfgsvcSystem() {
    return {"cfgsvc", [] { return std::make_unique<Cfgsvc>(); }, true, true, true, ""};
}

CConfig& CfgsvcStore(System& system) {
    return static_cast<Cfgsvc&>(system).Store();
}
