// What the platform files of the support layer and basalt_common.cpp give
// each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basalt.h"

// Milliseconds of the system's monotonic clock, wrapping at 2^32.
uint32_t SystemTickCount();

// The fault a test's hook chooses for call, or 0 (no hook, or no fault).
// Platform files ask it before each open, write, flush and rename.
int InjectedFault(FileCall call);

// Whether a and b name one existing file.
bool SameFile(const char* a, const char* b);
// A stream that reads the file's bytes as they are (binary, not inherited
// by child processes where the runtime allows it); null when it cannot be
// opened.
FILE* open_read_stream(const char* path);

// The parts of a path, split at either separator, without empty ones.
std::vector<std::string> PathParts(const char* path);
