/*
 * Holds the trace entry and the debug switch in atomics, so that they can change while other
 * threads trace, and formats each message on the stack before handing it to the entry.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>

#include "cfgsvc.h"

std::atomic<bool> g_debugTrace{false};

namespace {
std::atomic<TraceEntry> g_traceEntry{nullptr};
}

void SetTraceEntry(TraceEntry entry) {
    g_traceEntry.store(entry, std::memory_order_release);
}
TraceEntry GetTraceEntry() {
    return g_traceEntry.load(std::memory_order_acquire);
}
void SetDebugTrace(bool on) {
    g_debugTrace.store(on, std::memory_order_relaxed);
}

int WriteTrace(int level, const char* file, const char* function, int line, const char* format,
               ...) {
    constexpr int kSize = 1024;
    char buffer[kSize] = {};
    // Loaded once, so the pointer tested for null is the one called below.
    TraceEntry entry = GetTraceEntry();
    if (level < 0 || entry == nullptr || format == nullptr) return CFG_EINVAL;

    int prefix = 0;
    if (file != nullptr && level <= 2) {
        prefix = snprintf(buffer, kSize, "File:%s %s(Line:%d) ", file,
                          function != nullptr ? function : "", line);
        if (prefix < 0 || prefix >= kSize - 1) return CFG_EINVAL;
    }
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer + prefix, static_cast<size_t>(kSize - prefix), format, args);
    va_end(args);
    // After a 40-character prefix, 983 characters still fit; an empty message is refused too.
    if (length <= 0 || length > kSize - 1 - prefix) return CFG_EINVAL;
    return entry(level, buffer);
}
