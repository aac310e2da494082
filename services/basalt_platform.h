// What each platform file of the support layer gives basalt_common.cpp.
#pragma once

#include <cstdint>

// Milliseconds of the system's monotonic clock, wrapping at 2^32.
uint32_t SystemTickCount();
