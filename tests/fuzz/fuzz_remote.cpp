// Fuzz target: the remote command handlers fed arbitrary requests through
// the test remote-call library (remote_check.h).
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "entry_map.h"
#include "fuzz_support.h"
#include "remote_check.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Where assertions are on, every change of an entry map checks the map.
    EntryMap::CheckAfterEveryChange(true);
    // The test remote-call library lies beside this program. Loaded here by
    // its full path, it is the one that the library's own search for
    // libtelvo.so then finds, whatever the working folder.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    if (dlopen((self.parent_path() / "libtelvo.so").c_str(), RTLD_NOW) == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        abort();
    }
    fuzzsupport::AbsoluteArguments(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The library works in the current folder, which every input empties.
    fuzzsupport::EnterScratchFolder();
    fuzzsupport::Check(fuzzcheck::CheckRemoteRequests(data, size, fuzzsupport::ScratchFolder()));
    return 0;
}
