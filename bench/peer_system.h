// What the side-by-side comparison (peer_compare.cpp) knows of the systems
// it runs: the corpora they read, and one interface over a store of each.
// Each system is wrapped in a file of its own (peer_<system>.cpp).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CConfig;

struct Name {
    const char* section;
    const char* key;
    const char* value;  // the expected value; null for names that are absent
};

struct Corpus {
    std::string label;
    size_t entries = 0;
    std::string text;
    std::string path;                 // the text as a file
    std::string memPath;              // the text in memory, as a file name (for iniparser)
    std::deque<std::string> strings;  // owns the bytes that the names point to
    std::vector<Name> hits, misses;   // in shuffled order
    std::vector<char> packed;         // their names, in that order
    const char* Keep(std::string s) { return strings.emplace_back(std::move(s)).c_str(); }
};

// One store of one system. Lookup gives the first byte of the value, or -1
// when there is none, so that every system has to reach the value.
class System {
  public:
    virtual ~System() = default;
    virtual bool ParseText(const Corpus& c) = 0;
    virtual bool LoadFile(const char* path) = 0;
    virtual int Lookup(const char* section, const char* key) = 0;
    virtual bool Get(const char* section, const char* key, std::string* value) = 0;
    virtual bool Update(const char* section, const char* key, const char* value) = 0;
    virtual bool Save(const char* path) = 0;
};

struct SystemInfo {
    const char* name;
    std::function<std::unique_ptr<System>()> make;
    bool parsesMemory;  // false: the memory-resident file is read instead
    bool saves;
    bool concurrentReads;  // documented or evidently safe for const lookups
    const char* note;
};

// The systems, one in each peer_<system>.cpp.
SystemInfo CfgsvcSystem();
SystemInfo InihMapSystem();
SystemInfo IniparserSystem();
SystemInfo SimpleIniSystem();
SystemInfo KeyFileSystem();
SystemInfo BoostTreeSystem();

// cfgsvc's own store in a System that CfgsvcSystem made, for the rows that
// only cfgsvc has.
CConfig& CfgsvcStore(System& system);

// The folder where the comparison keeps its files.
const std::string& BenchFolder();
