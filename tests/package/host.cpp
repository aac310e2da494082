// A host outside the project, in C++: a free-standing store used through
// the IConfig class of the installed header.
#include <cfgsvc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "host_cpp: %s failed\n", what);
    return 1;
}

}  // namespace

int main() {
    IConfig* cfg = nullptr;
    if (create_iconfig(&cfg) != CFG_OK || cfg == nullptr) return Fail("create_iconfig");
    if (cfg->SetInt("net", "port", 80) != CFG_OK) return Fail("SetInt");
    if (cfg->SetDouble("net", "ratio", 0.5) != CFG_OK) return Fail("SetDouble");
    if (cfg->Save("host_cpp.cfg") != CFG_OK) return Fail("Save");
    release_iconfig(cfg);

    // Binary mode keeps the bytes as they are on disk; a text-mode read on Windows would hide
    // carriage returns from the comparison below.
    std::ifstream in("host_cpp.cfg", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The layout is compared byte for byte: 0.5 must come out with eight decimals, and a blank
    // line must close the section.
    if (text != "[net]\nport = 80\nratio = 0.50000000\n\n") return Fail("the saved file");

    cfg = nullptr;
    if (create_iconfig(&cfg) != CFG_OK || cfg == nullptr) return Fail("create_iconfig");
    if (cfg->Load("host_cpp.cfg") != CFG_OK) return Fail("Load");
    const char* port = cfg->GetValue("net", "port");
    if (port == nullptr || std::strcmp(port, "80") != 0) return Fail("GetValue");
    // 0.5 has an exact binary form, so plain equality still holds after the trip through text.
    if (cfg->GetDouble("net", "ratio") != 0.5) return Fail("GetDouble");
    // With no buffer the call still returns the number of entries, here port and ratio.
    if (cfg->GetList(nullptr, 0) != 2) return Fail("GetList");
    release_iconfig(cfg);
    std::puts("host_cpp: ok");
    return 0;
}
