// GLib's GKeyFile.
#include <string>

#include <glib.h>

#include "peer_system.h"

namespace {

// Holds one GKeyFile handle for the object's whole life, from constructor to destructor, so loads,
// reads, updates and saves all act on the same in-memory key file.
class KeyFile final : public System {
  public:
    KeyFile() : kf_(g_key_file_new()) {}
    ~KeyFile() override { g_key_file_free(kf_); }
    bool ParseText(const Corpus& c) override {
        return g_key_file_load_from_data(kf_, c.text.data(), c.text.size(), G_KEY_FILE_NONE,
                                         nullptr) != 0;
    }
    bool LoadFile(const char* path) override {
        return g_key_file_load_from_file(kf_, path, G_KEY_FILE_NONE, nullptr) != 0;
    }
    int Lookup(const char* s, const char* k) override {
        gchar* v = g_key_file_get_value(kf_, s, k, nullptr);  // a copy, freed here
        // A missing key gives -1 and an empty value gives 0, its terminator. The unsigned cast
        // keeps high bytes from going negative: 0xE9 gives 233.
        int first = v == nullptr ? -1 : static_cast<unsigned char>(v[0]);
        g_free(v);
        return first;
    }
    bool Get(const char* s, const char* k, std::string* value) override {
        gchar* v = g_key_file_get_value(kf_, s, k, nullptr);
        // Nothing was allocated on this path, so there is nothing to free.
        if (v == nullptr) return false;
        *value = v;
        g_free(v);
        return true;
    }
    bool Update(const char* s, const char* k, const char* v) override {
        // GLib creates a missing group or key here, so an absent key is no failure.
        g_key_file_set_value(kf_, s, k, v);
        return true;
    }
    bool Save(const char* path) override {
        return g_key_file_save_to_file(kf_, path, nullptr) != 0;
    }

  private:
    GKeyFile* kf_;
};

}  // namespace

SystemInfo KeyFileSystem() {
    return {"GKeyFile", [] { return std::make_unique<KeyFile>(); },     true, true,
            false,      "not documented as safe for concurrent readers"};
}
