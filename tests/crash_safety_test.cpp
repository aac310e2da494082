// A save is atomic: a child saves a store again and again and is killed at
// a random moment (SIGKILL on POSIX, TerminateProcess on Windows); the file
// then holds the old or the new content, complete, never a mixture or a
// torn file. CFGSVC_CRASH_TRIALS sets the number of trials (200 by default;
// 30 on Windows, where each trial starts a new process of this program),
// CFGSVC_CRASH_SEED the seed.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "robustness_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
// Windows has no fork: the program starts itself again to be the saver,
// told so by this variable, which names the event that it sets when ready.
const char* const kSaverVariable = "CFGSVC_CRASH_SAVER";
const bool kIsSaver = getenv(kSaverVariable) != nullptr;
constexpr long kDefaultTrials = 30;
// Under wine the saver's rounds run slower and more unevenly than the
// timing rounds, and the kill lands later: a wider window keeps the kills
// spread over several saves.
constexpr int kWindowRounds = 6;
#else
constexpr bool kIsSaver = false;
constexpr long kDefaultTrials = 200;
constexpr int kWindowRounds = 3;
#endif

// The saver works in the folder of the program that started it.
const auto* const kFolder =
    kIsSaver ? nullptr : testing::AddGlobalTestEnvironment(new WorkFolder("crash_safety"));

constexpr int kEntries = 250;
const char* const kTarget = "store.cfg";

// Generation gen of the content: the same entries, added in the same order,
// with values that tell the generation apart (about 25 KB in all).
void Fill(CConfig& store, int gen) {
    for (int i = 0; i < kEntries; ++i) {
        std::string section = "section" + std::to_string(i % 12);
        std::string key = "key" + std::to_string(i);
        std::string value =
            "gen" + std::to_string(gen) + "-" + std::to_string(i) + "-" +
            std::string(static_cast<size_t>(60 + i % 40), static_cast<char>('a' + gen));
        ASSERT_EQ(store.SetString(section.c_str(), key.c_str(), value.c_str()), 0);
    }
}

// The file as a store of generation gen saves it.
std::string Saved(int gen) {
    CConfig store;
    Fill(store, gen);
    std::string path = "reference" + std::to_string(gen);
    EXPECT_EQ(store.Save(path.c_str()), 0);
    std::string text = ReadAll(path);
    fs::remove(path);
    return text;
}

// The child: fills the store, says it is ready, then saves the new and the
// old generation in turn until it is killed.
[[noreturn]] void SaveUntilKilled(const std::function<void()>& ready) {
    CConfig store;
    // A first save elsewhere, so that the saves that count run at the pace
    // that RoundTime measured, not slowed by the process's first file work.
    Fill(store, 1);
    (void)store.Save("warm-up.cfg");  // only its pace counts
    fs::remove("warm-up.cfg");
    Fill(store, 0);
    ready();
    // Saved until the parent kills the process: what counts is the file
    // that a kill leaves, not what a save gave.
    for (;;) {
        Fill(store, 1);
        (void)store.Save(kTarget);
        Fill(store, 0);
        (void)store.Save(kTarget);
    }
}

// One saving child: Start() gives true once it is ready to save, Kill()
// ends it and gives "" when the kill ended it, else how it ended.
#if defined(_WIN32)
class Saver {
  public:
    ~Saver() {
        if (process_ != nullptr) {
            TerminateProcess(process_, kKilled);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
        }
        if (ready_ != nullptr) CloseHandle(ready_);
    }

    bool Start() {
        static unsigned made = 0;
        std::string event = "cfgsvc_crash_ready_" + std::to_string(GetCurrentProcessId()) + "_" +
                            std::to_string(made++);
        ready_ = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
        char program[MAX_PATH];
        DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
        if (ready_ == nullptr || length == 0 || length >= sizeof program) return false;
        std::string command = std::string("\"") + program +
                              "\" --gtest_filter=CrashSafety.DISABLED_SaveUntilKilled"
                              " --gtest_also_run_disabled_tests";
        // The saver's output would only clutter this program's.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE nul =
            CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, OPEN_EXISTING, 0, nullptr);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
        PROCESS_INFORMATION info{};
        SetEnvironmentVariableA(kSaverVariable, event.c_str());
        BOOL created = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &info);
        SetEnvironmentVariableA(kSaverVariable, nullptr);
        if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
        if (!created) return false;
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        HANDLE either[] = {ready_, process_};
        return WaitForMultipleObjects(2, either, FALSE, 10000) == WAIT_OBJECT_0;
    }

    std::string Kill() {
        if (process_ == nullptr) return "never started";
        TerminateProcess(process_, kKilled);
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        return code == kKilled ? "" : "exit code " + std::to_string(code);
    }

  private:
    static constexpr UINT kKilled = 0xDEAD;
    HANDLE ready_ = nullptr;
    HANDLE process_ = nullptr;
};

// The body of the saver process; it never runs but there. A watchdog ends
// it should its parent never kill it.
TEST(CrashSafety, DISABLED_SaveUntilKilled) {
    if (!kIsSaver) GTEST_SKIP() << "runs only as the child of KilledSaveLeavesOldOrNewCompleteFile";
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(2);
    }).detach();
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, getenv(kSaverVariable));
    ASSERT_NE(ready, nullptr);
    SaveUntilKilled([&] { SetEvent(ready); });
}
#else
class Saver {
  public:
    ~Saver() {
        if (pid_ > 0) Kill();
    }

    bool Start() {
        int ready[2];
        if (pipe(ready) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            // alarm() bounds the child should the parent never kill it.
            alarm(30);
            close(ready[0]);
            SaveUntilKilled([&] {
                if (write(ready[1], "r", 1) != 1) _exit(2);
            });
        }
        close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        char byte = 0;
        bool started = pid_ > 0 && poll(&wait, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return started;
    }

    std::string Kill() {
        if (pid_ <= 0) return "never started";
        kill(pid_, SIGKILL);
        int status = 0;
        pid_t ended = waitpid(pid_, &status, 0);
        pid_ = -1;
        if (ended < 0) return "waitpid failed";
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                   ? ""
                   : "status " + std::to_string(status);
    }

  private:
    pid_t pid_ = -1;
};
#endif

// Mean time of one round of the child's loop, a fill and a save of the
// whole content, which sets the window in which the kills fall.
std::chrono::microseconds RoundTime() {
    CConfig store;
    Fill(store, 0);
    constexpr int kRounds = 6;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        Fill(store, i % 2);
        EXPECT_EQ(store.Save("timing.cfg"), 0);
    }
    auto took = Clock::now() - start;
    fs::remove("timing.cfg");
    return std::chrono::duration_cast<std::chrono::microseconds>(took) / kRounds;
}

TEST(CrashSafety, KilledSaveLeavesOldOrNewCompleteFile) {
    const std::string before = Saved(0);
    const std::string after = Saved(1);
    ASSERT_NE(before, after);
    const long trials = robust::EnvNumber("CFGSVC_CRASH_TRIALS", kDefaultTrials);
    const long seed = robust::EnvNumber("CFGSVC_CRASH_SEED",
                                        static_cast<long>(std::random_device{}() & 0x7fffffff));
    std::mt19937 random(static_cast<unsigned>(seed));
    // Kills fall from the start of the first round to some rounds later.
    const auto window = std::max(RoundTime() * kWindowRounds, std::chrono::microseconds(300));
    std::uniform_int_distribution<long> delay(0, window.count());

    int old = 0, fresh = 0, absent = 0;
    auto start = Clock::now();
    for (long trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed));
        // Every fourth trial starts without a file: the first save creates it.
        bool startsEmpty = trial % 4 == 3;
        if (startsEmpty)
            fs::remove(kTarget);
        else
            WriteAll(kTarget, before);

        Saver saver;
        bool started = saver.Start();
        // A spin, not a sleep: the delays are far below a sleep's granularity
        // on Windows.
        if (started)
            for (auto until = Clock::now() + std::chrono::microseconds(delay(random));
                 Clock::now() < until;) {
            }
        std::string ended = saver.Kill();
        ASSERT_TRUE(started) << "the child never got ready";
        ASSERT_EQ(ended, "") << "the child ended otherwise than by the kill";

        if (!fs::exists(kTarget)) {
            ++absent;
            ASSERT_TRUE(startsEmpty) << "the file vanished";
        } else {
            std::string text = ReadAll(kTarget);
            ASSERT_TRUE(text == before || text == after)
                << "neither the old nor the new content: " << text.size() << " bytes";
            ++(text == before ? old : fresh);
        }
    }
    // A kill between the creation of the new file and its rename leaves that
    // new file behind (one per child, named after its process); it is never
    // the target, and it does not stop the next save.
    std::vector<std::string> left = robust::OtherFiles(".", {kTarget});
    int leftovers = static_cast<int>(left.size());
    {
        CConfig store;
        Fill(store, 2);
        EXPECT_EQ(store.Save(kTarget), 0);
    }
    EXPECT_EQ(ReadAll(kTarget), Saved(2));
    for (const std::string& name : left) fs::remove(name);

    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    printf(
        "%ld trials in %lld ms (window %lld us, seed %ld): old %d, new %d, absent %d; "
        "killed inside a save (new file left behind) %d\n",
        trials, static_cast<long long>(took.count()), static_cast<long long>(window.count()), seed,
        old, fresh, absent, leftovers);
    RecordProperty("trials", static_cast<int>(trials));
    RecordProperty("inside_save", leftovers);
    // The kills fell before and after completed saves, and inside saves.
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh, 0);
    EXPECT_GT(leftovers, 0) << "no kill fell inside a save";
}

}  // namespace
