// Runs cfgtool as a program the way a person runs it, in a fresh work
// folder, for the tests of its file subcommands. The binary comes from
// CFGSVC_CFGTOOL.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "test_files.h"

namespace cfgtool_test {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Capabilities that let root past file permissions. The child drops them
// from its bounding set, so that the cfgtool it runs meets read-only files
// and folders as any user would.
constexpr int kPermissionBypass[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

bool DropPermissionBypass() {
    if (geteuid() != 0) return true;
    for (int cap : kPermissionBypass)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    return true;
}

// Whether permissions hold for the tool: not where a root that cannot drop
// its bypass runs the tests.
bool PermissionsApply() {
    static const bool apply = [] {
        pid_t pid = fork();
        if (pid == 0) _exit(DropPermissionBypass() ? 0 : 1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return apply;
}

struct Outcome {
    int status;  // the exit status, or -1 when the tool did not exit by itself
    std::string out, err;
};

class CfgtoolTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* tool = getenv("CFGSVC_CFGTOOL");
        ASSERT_NE(tool, nullptr) << "CFGSVC_CFGTOOL names the cfgtool to test";
        tool_ = tool;
        std::string pattern = testing::TempDir() + "cfgsvc_cfgtool_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ + "/work";
        fs::create_directory(work_);
    }

    void TearDown() override {
        // Give back what a test took away, so that everything can go.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root_, ignored))
            if (!entry.is_symlink()) chmod(entry.path().c_str(), 0755);
        fs::remove_all(root_, ignored);
    }

    std::string At(const std::string& name) const { return work_ + "/" + name; }

    // Runs cfgtool with args in the work folder, in a child with a time
    // limit, input on its standard input.
    Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
        return Finish(Start(args, input, "run"), "run");
    }

    // Starts cfgtool with args; its standard streams are files named by tag.
    pid_t Start(const std::vector<std::string>& args, const std::string& input,
                const std::string& tag) {
        std::string base = root_ + "/" + tag;
        WriteAll(base + ".in", input);
        std::vector<char*> argv{tool_.data()};
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open((base + ".in").c_str(), O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                dup2(in, 0) < 0)
                _exit(126);
            if (!DropPermissionBypass() || chdir(work_.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for the cfgtool started with tag, killing it after 30 s: far
    // beyond any run, even under the sanitizers.
    Outcome Finish(pid_t pid, const std::string& tag) {
        Outcome o{-1, {}, {}};
        if (pid < 0) return o;
        int status = 0;
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == 30000) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "cfgtool did not finish";
                return o;
            }
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
        }
        if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
        o.out = ReadAll(root_ + "/" + tag + ".out");
        o.err = ReadAll(root_ + "/" + tag + ".err");
        return o;
    }

    std::string tool_, root_, work_;
};

}  // namespace cfgtool_test
