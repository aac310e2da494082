// Shared by the end-to-end tests of the remote commands: temporary folders,
// child processes that cannot outlive the test, and a serving host
// (cfgtool serve with the real libtelvo.so).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "test_files.h"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// cfgtool, as the build hands it to the test.
inline std::string CfgtoolPath() {
    const char* path = getenv("CFGSVC_CFGTOOL");
    return path != nullptr ? path : "cfgtool";
}

// A new folder under the temporary folder, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& tag) {
        std::string pattern = (fs::temp_directory_path() / (tag + ".XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

// A child process running a program. It is killed when the test process
// dies, and when this object goes without having seen it exit.
class Child {
  public:
    // env: NAME=VALUE settings made in the child only. Everything the child
    // needs is made before the fork: it only opens, duplicates and executes.
    Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
          const std::vector<std::string>& env = {}) {
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> settings;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string setting = *entry;
            std::string name = setting.substr(0, setting.find('='));
            bool replaced = false;
            for (const std::string& change : env) replaced |= change.rfind(name + "=", 0) == 0;
            if (!replaced) settings.push_back(setting);
        }
        settings.insert(settings.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& setting : settings) envp.push_back(setting.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ != 0) return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int ignored = 0;
            waitpid(pid_, &ignored, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal) const {
        if (pid_ > 0 && !status_) kill(pid_, signal);
    }
    // The exit status once the child has exited within timeout; nothing
    // (and the child killed) otherwise, or when a signal ended it.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!status_ && pid_ > 0) {
            int status = 0;
            pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                status_ = status;
                break;
            }
            if (got < 0 || Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                status_ = status;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Run {
    std::optional<int> status;  // nothing when it did not exit by itself in time
    std::string out;
    std::string err;
};

// Runs cfgtool with args to its end (at most timeout), in folder.
inline Run RunCfgtool(const fs::path& folder, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    static int serial = 0;
    fs::path out = folder / ("run" + std::to_string(++serial) + ".out");
    fs::path err = folder / ("run" + std::to_string(serial) + ".err");
    std::vector<std::string> argv{CfgtoolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Run run;
    {
        Child child(argv, out, err);
        run.status = child.Wait(timeout);
    }
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    return run;
}

// Waits until the text of path holds what, at most timeout.
inline bool WaitForText(const fs::path& path, const std::string& what,
                        std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (ReadAll(path).find(what) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// "cfgtool serve" in a folder of its own; its output is kept beside it.
class Host {
  public:
    // Starts the host in dir and waits until it says where it listens.
    Host(const fs::path& dir, std::vector<std::string> args = {},
         const std::vector<std::string>& env = {})
        : dir_(dir) {
        std::vector<std::string> argv{CfgtoolPath(), "serve", "--dir", dir.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        child_.emplace(argv, Out(), Err(), env);
    }

    // True once the host's output holds what (by default, where it listens).
    bool WaitUntilUp(const std::string& what = "cfgtool serve: listening on ") {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Output().find(what) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::string Url() const { return "ipc://" + (dir_ / "data" / "telvo.sock").string(); }
    fs::path Out() const { return dir_.parent_path() / (dir_.filename().string() + ".out"); }
    fs::path Err() const { return dir_.parent_path() / (dir_.filename().string() + ".err"); }
    std::string Output() const { return ReadAll(Out()) + ReadAll(Err()); }

    // Sends signal and waits for the exit status.
    std::optional<int> Stop(int signal = SIGTERM) {
        child_->Signal(signal);
        return child_->Wait(std::chrono::seconds(30));
    }
    ~Host() {
        child_.reset();
        std::error_code ignored;
        fs::remove(Out(), ignored);
        fs::remove(Err(), ignored);
    }

  private:
    fs::path dir_;
    std::optional<Child> child_;
};

// Loopback ports that nothing listens on: bound to port 0 together, then
// let go for a test's servers to take.
inline std::vector<int> FreePorts(int count) {
    std::vector<int> sockets, ports;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        sockets.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    for (int fd : sockets) close(fd);
    return ports;
}

}  // namespace e2e
