// Stands in for the monotonic clock that the library's tick count comes
// from. On POSIX this program defines clock_gettime, which the support layer
// calls, as an outside host could; on Windows, where a system call cannot be
// replaced so, it sets the support layer's tick source. Include it in one
// source file of a program only.
#pragma once

#include <atomic>
#include <cstdint>

#include "basalt.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace clock_stand_in {
inline std::atomic<uint64_t (*)()> reader{nullptr};
}  // namespace clock_stand_in

#if defined(_WIN32)

// Milliseconds of the real clock.
inline uint64_t RealClockMs() {
    return GetTickCount64();
}

// While reader is set, every tick reading of the library is reader()'s low
// 32 bits; null gives the real clock back.
inline void StandInForClock(uint64_t (*reader)()) {
    clock_stand_in::reader = reader;
    sys_SetTickSource(reader == nullptr ? nullptr : +[]() -> uint32_t {
        return static_cast<uint32_t>(clock_stand_in::reader.load()());
    });
}

#else

inline uint64_t RealClockMs() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

inline void StandInForClock(uint64_t (*reader)()) {
    clock_stand_in::reader = reader;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
    uint64_t (*reader)() = clock_stand_in::reader.load();
    if (clock == CLOCK_MONOTONIC && reader != nullptr) {
        uint64_t ms = reader();
        now->tv_sec = static_cast<time_t>(ms / 1000);
        now->tv_nsec = static_cast<long>(ms % 1000 * 1000000);
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
}

#endif
