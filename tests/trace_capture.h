// Reads back the traces that reached the test logging library.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "basalt.h"

// Looks up the fake logging library's functions by name and copies the traces it recorded out as
// pairs of level and text. Construction discards whatever was recorded earlier. Take() reads by
// index and then clears the record, so a trace is returned once; it gives an empty list when a
// function was not found.
struct CapturedTrace {
    int level;
    std::string text;
    bool operator==(const CapturedTrace&) const = default;
};

class TraceCapture {
  public:
    TraceCapture() : lib_(sys_LoadLibrary("jotter.dll")) {
        count_ = reinterpret_cast<int (*)()>(sys_GetProcAddress(lib_, "jotter_fake_count"));
        get_ =
            reinterpret_cast<int (*)(int, char*, int)>(sys_GetProcAddress(lib_, "jotter_fake_get"));
        clear_ = reinterpret_cast<void (*)()>(sys_GetProcAddress(lib_, "jotter_fake_clear"));
        if (clear_) clear_();
    }
    ~TraceCapture() { sys_FreeLibrary(lib_); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    bool Loaded() const { return count_ && get_ && clear_; }
    // The library's "traces" entry, for tests that set the trace entry themselves.
    void* Entry() const { return sys_GetProcAddress(lib_, "traces"); }

    std::vector<CapturedTrace> Take() {
        std::vector<CapturedTrace> out;
        if (!Loaded()) return out;
        // One buffer serves the whole loop: get_ refills it, and push_back copies the text up to
        // the first NUL into its own string.
        std::vector<char> text(2048);
        for (int i = 0, n = count_(); i < n; ++i) {
            int level = get_(i, text.data(), static_cast<int>(text.size()));
            out.push_back({level, text.data()});
        }
        clear_();
        return out;
    }

  private:
    LibHandle lib_;
    int (*count_)() = nullptr;
    int (*get_)(int, char*, int) = nullptr;
    void (*clear_)() = nullptr;
};
