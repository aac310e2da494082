// Fails chosen calls of the support layer's file seam: the N-th open,
// write, flush or rename that the library makes from now on. One FileFaults
// at a time in a process; it counts the calls of every thread.
#pragma once

#include <atomic>
#include <optional>

#include "basalt.h"

class FileFaults {
  public:
    FileFaults() {
        Clear();
        sys_SetFileFaultHook(&Hook);
    }
    ~FileFaults() { sys_SetFileFaultHook(nullptr); }
    FileFaults(const FileFaults&) = delete;
    FileFaults& operator=(const FileFaults&) = delete;

    // Counts the calls from 0 again; the n-th (1 the first) of kind, of any
    // kind when none is given, fails with error, and with sticky every one
    // after it too.
    void FailAt(int n, int error, std::optional<FileCall> kind = std::nullopt,
                bool sticky = false) {
        Clear();
        kind_ = kind.has_value() ? static_cast<int>(*kind) : kAny;
        sticky_ = sticky;
        error_ = error;
        failAt_ = n;
    }
    // No call fails from now on; the count starts from 0 again.
    void Clear() {
        failAt_ = 0;
        kind_ = kAny;
        calls_ = 0;
        failed_ = 0;
    }
    // The calls of the chosen kind since FailAt or Clear, and how many failed.
    int Calls() const { return calls_; }
    int Failed() const { return failed_; }

  private:
    static constexpr int kAny = -1;

    static int Hook(FileCall call) {
        if (kind_ != kAny && kind_ != static_cast<int>(call)) return 0;
        int n = ++calls_;
        int at = failAt_;
        if (at == 0 || n < at || (n > at && !sticky_)) return 0;
        ++failed_;
        return error_;
    }

    static inline std::atomic<int> kind_{kAny};
    static inline std::atomic<bool> sticky_{false};
    static inline std::atomic<int> error_{0};
    static inline std::atomic<int> failAt_{0};
    static inline std::atomic<int> calls_{0};
    static inline std::atomic<int> failed_{0};
};
