// Fuzz target: the append-file line reader over arbitrary file contents
// (lines_check.h).
#include <cstddef>
#include <cstdint>

#include "entry_map.h"
#include "fuzz_support.h"
#include "lines_check.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Where assertions are on, every change of an entry map checks the map.
    EntryMap::CheckAfterEveryChange(true);
    fuzzsupport::AbsoluteArguments(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The library works in the current folder, which every input empties.
    fuzzsupport::EnterScratchFolder();
    fuzzsupport::Check(fuzzcheck::CheckLineReader(data, size, fuzzsupport::ScratchFolder()));
    return 0;
}
