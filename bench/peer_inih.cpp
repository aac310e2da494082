// inih, its handler filling a std::unordered_map under "section/key".
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include <ini.h>

#include "peer_system.h"

namespace {

// Parsing hands this object to the static handler, which stores entries in the map; reads and
// updates then work on the map alone.
class InihMap final : public System {
  public:
    bool ParseText(const Corpus& c) override {
        // inih returns 0 on success, otherwise the first bad line's number or a negative code.
        return ini_parse_string(c.text.c_str(), &InihMap::Handler, this) == 0;
    }
    bool LoadFile(const char* path) override {
        return ini_parse(path, &InihMap::Handler, this) == 0;
    }
    int Lookup(const char* s, const char* k) override {
        auto it = map_.find(KeyOf(s, k));
        return it == map_.end() ? -1 : static_cast<unsigned char>(it->second[0]);
    }
    bool Get(const char* s, const char* k, std::string* value) override {
        auto it = map_.find(KeyOf(s, k));
        if (it == map_.end()) return false;
        *value = it->second;
        return true;
    }
    bool Update(const char* s, const char* k, const char* v) override {
        auto it = map_.find(KeyOf(s, k));
        // Only existing keys can be changed; an unknown one is not inserted.
        if (it == map_.end()) return false;
        it->second.assign(v);
        return true;
    }
    bool Save(const char*) override { return false; }

  private:
    static int Handler(void* user, const char* section, const char* name, const char* value) {
        auto* self = static_cast<InihMap*>(user);
        std::string key;
        key.reserve(strlen(section) + strlen(name) + 1);
        key.append(section).append(1, '/').append(name);
        // With a=1 followed by a=2 in one section, the map keeps 1, and a second load into this
        // object leaves it too.
        self->map_.try_emplace(std::move(key), value);  // the first value stays
        // Nonzero tells inih the entry was accepted; zero would count as an error.
        return 1;
    }
    // The compound key in a buffer of the calling thread, reused between calls.
    static const std::string& KeyOf(const char* s, const char* k) {
        // Being per thread, concurrent lookups don't overwrite each other's key. The returned
        // reference holds its text only until this thread's next call.
        thread_local std::string key;
        key.assign(s).append(1, '/').append(k);
        return key;
    }
    std::unordered_map<std::string, std::string> map_;
};

}  // namespace

SystemInfo InihMapSystem() {
    return {"inih+map",          [] { return std::make_unique<InihMap>(); }, true, false, true,
            "inih has no writer"};
}
