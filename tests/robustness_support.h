// What the crash, write-failure and stress tests share: a fresh working
// folder for the program, a body run in a forked child with a time limit
// (POSIX only: Windows has no fork), and the reading of files and folders.
#pragma once

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_files.h"
#include "work_folder.h"

namespace robust {

namespace fs = std::filesystem;

// The names of the files in folder, other than those listed.
inline std::vector<std::string> OtherFiles(const fs::path& folder,
                                           const std::vector<std::string>& known) {
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        bool listed = false;
        for (const std::string& k : known) listed = listed || k == name;
        if (!listed) out.push_back(name);
    }
    return out;
}

#if !defined(_WIN32)
// What became of a body run in a child.
struct ChildResult {
    enum Kind { Passed, Failed, Skipped, Died, TimedOut } kind;
    std::string text;  // the failure, the reason to skip, or how it died
};

// A body returns "" when it passed, "skip: <reason>" when it cannot run
// here, or what went wrong.
using ChildBody = std::function<std::string()>;

// Runs body in a forked child, which is killed when it takes longer than
// limit. The child ends with _exit, so nothing of the parent's state is
// torn down twice.
inline ChildResult RunInChild(const ChildBody& body, std::chrono::milliseconds limit) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {ChildResult::Failed, "pipe failed"};
    fflush(stdout);  // what the child prints is its own
    pid_t pid = fork();
    if (pid < 0) return {ChildResult::Failed, "fork failed"};
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string text = "R" + body();  // R: the body returned
        fflush(stdout);
        for (size_t done = 0; done < text.size();) {
            ssize_t put = write(pipe_fds[1], text.data() + done, text.size() - done);
            if (put <= 0) break;
            done += static_cast<size_t>(put);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd wait{pipe_fds[0], POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char chunk[4096];
        ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut)
        return {ChildResult::TimedOut, "killed after " + std::to_string(limit.count()) + " ms"};
    if (text.empty() || text[0] != 'R') {
        std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "exit " + std::to_string(WEXITSTATUS(status));
        return {ChildResult::Died, "the child died (" + how + ")"};
    }
    text.erase(0, 1);
    if (text.empty()) return {ChildResult::Passed, ""};
    if (text.rfind("skip: ", 0) == 0) return {ChildResult::Skipped, text.substr(6)};
    return {ChildResult::Failed, text};
}

// Runs body in a child and reports its outcome as this test's.
#define ROBUST_IN_CHILD(body, limit)                                                      \
    do {                                                                                  \
        ::robust::ChildResult result_ = ::robust::RunInChild((body), (limit));            \
        if (result_.kind == ::robust::ChildResult::Skipped) GTEST_SKIP() << result_.text; \
        ASSERT_EQ(result_.kind, ::robust::ChildResult::Passed) << result_.text;           \
    } while (0)
#endif

// A number from the environment, or fallback.
inline long EnvNumber(const char* name, long fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

}  // namespace robust
