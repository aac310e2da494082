// A logging library for the tests: it keeps every trace it is handed, so a
// test can read them back through the jotter_fake_* functions.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {
struct Trace {
    int level;
    std::string text;
};
std::mutex g_mutex;
std::vector<Trace> g_traces;
}  // namespace

#if defined(_WIN32)
#define JOTTER_EXPORT extern "C" __declspec(dllexport)
#else
#define JOTTER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

JOTTER_EXPORT int traces(int level, const char* text) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_traces.push_back({level, text});
    return static_cast<int>(strlen(text));
}

JOTTER_EXPORT int jotter_fake_count() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return static_cast<int>(g_traces.size());
}

// Copies trace i into text (size bytes) and returns its level, or -1.
JOTTER_EXPORT int jotter_fake_get(int i, char* text, int size) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (i < 0 || i >= static_cast<int>(g_traces.size()) || size <= 0) return -1;
    snprintf(text, static_cast<size_t>(size), "%s", g_traces[static_cast<size_t>(i)].text.c_str());
    return g_traces[static_cast<size_t>(i)].level;
}

JOTTER_EXPORT void jotter_fake_clear() {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_traces.clear();
}
