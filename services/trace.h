// The trace bridge: every trace of the library goes through WriteTrace to
// the "traces" entry of the logging library, when one is loaded.
#pragma once

#include <atomic>

using TraceEntry = int (*)(int level, const char* text);

// Set by the manager at start and cleared at teardown; while null every
// trace is dropped.
void SetTraceEntry(TraceEntry entry);
TraceEntry GetTraceEntry();

// Level-4 traces are made only while this switch is set.
extern std::atomic<bool> g_debugTrace;
inline bool DebugTraceOn() {
    return g_debugTrace.load(std::memory_order_relaxed);
}
void SetDebugTrace(bool on);

// Formats the message into a 1023-character text, with the prefix
// "File:%s %s(Line:%d) " when file is given and level is 2 or less, and
// hands it on. A message that does not fit is dropped whole. Returns what
// "traces" returned, or -1000 when nothing was handed on.
int WriteTrace(int level, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// A detail trace: its arguments are not even computed while the switch is clear.
#define TRACE_DETAIL(...)                                                    \
    do {                                                                     \
        if (DebugTraceOn()) WriteTrace(4, nullptr, nullptr, 0, __VA_ARGS__); \
    } while (0)

// A failure trace, always made, naming the module and the function.
#define TRACE_FAILURE(level, function, line, ...) \
    WriteTrace(level, "manage", function, line, __VA_ARGS__)
