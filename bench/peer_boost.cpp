// Boost.PropertyTree's INI reader and writer.
#include <cstdio>
#include <exception>
#include <istream>
#include <streambuf>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "peer_system.h"

namespace {

// A read-only stream over bytes in memory, so that Boost reads the text
// where it lies rather than from a copy.
struct MemoryBuffer : std::streambuf {
    MemoryBuffer(const char* data, size_t size) {
        char* p = const_cast<char*>(data);
        // The get area spans the whole text at once. With no underflow override, reaching its end
        // reads as end of file. The bytes must outlive the stream.
        setg(p, p, p + size);
    }
};

class BoostTree final : public System {
  public:
    bool ParseText(const Corpus& c) override {
        MemoryBuffer buffer(c.text.data(), c.text.size());
        std::istream in(&buffer);
        // read_ini fills a tree of its own and swaps it in on success, so earlier contents are
        // replaced, and kept if parsing throws.
        return Read([&] { boost::property_tree::ini_parser::read_ini(in, tree_); });
    }
    bool LoadFile(const char* path) override {
        return Read([&] { boost::property_tree::ini_parser::read_ini(path, tree_); });
    }
    int Lookup(const char* s, const char* k) override {
        const std::string* v = Find(s, k);
        // An empty value gives its terminator, 0, which stays distinct from -1 for a missing key.
        // The cast keeps high bytes non-negative: 0xE9 gives 233, not -23.
        return v == nullptr ? -1 : static_cast<unsigned char>((*v)[0]);
    }
    bool Get(const char* s, const char* k, std::string* value) override {
        const std::string* v = Find(s, k);
        if (v == nullptr) return false;
        *value = *v;
        return true;
    }
    bool Update(const char* s, const char* k, const char* v) override {
        // find matches the name literally, whereas the tree's path-based get and put would split
        // it at dots.
        auto section = tree_.find(s);
        if (section == tree_.not_found()) return false;
        auto entry = section->second.find(k);
        if (entry == section->second.not_found()) return false;
        entry->second.data() = v;
        return true;
    }
    bool Save(const char* path) override {
        try {
            // write_ini reports failure by throwing, which becomes false here.
            boost::property_tree::ini_parser::write_ini(path, tree_);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

  private:
    template <class F>
    bool Read(F&& f) {
        try {
            f();
            return true;
        } catch (const std::exception& e) {
            fprintf(stderr, "boost: %s\n", e.what());
            return false;
        }
    }
    const std::string* Find(const char* s, const char* k) const {
        auto section = tree_.find(s);
        if (section == tree_.not_found()) return nullptr;
        auto entry = section->second.find(k);
        if (entry == section->second.not_found()) return nullptr;
        // Points into the tree, so it holds only until the next read or update; Get copies the
        // text out.
        return &entry->second.data();
    }
    boost::property_tree::ptree tree_;
};

}  // namespace

SystemInfo BoostTreeSystem() {
    return {"Boost.PT", [] { return std::make_unique<BoostTree>(); }, true, true, true, ""};
}
