// Fuzz target: the parser on arbitrary bytes, and the round trip through
// the writer (parse_check.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "entry_map.h"
#include "fuzz_support.h"
#include "parse_check.h"
#include "trace.h"

namespace {

// Detail traces on, so that every line also passes through the trace
// formatting; the texts go nowhere.
int DropTrace(int, const char* text) {
    return text[0];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Where assertions are on, every change of an entry map checks the map.
    EntryMap::CheckAfterEveryChange(true);
    SetTraceEntry(DropTrace);
    SetDebugTrace(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string scratch = (fuzzsupport::ScratchFolder() / "saved.cfg").string();
    fuzzsupport::Check(fuzzcheck::CheckParseRoundTrip(data, size, scratch));
    return 0;
}
