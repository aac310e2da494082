// A save is atomic: a child saves a store again and again and is killed
// with SIGKILL at a random moment; the file then holds the old or the new
// content, complete, never a mixture or a torn file. CFGSVC_CRASH_TRIALS
// sets the number of trials (200 by default), CFGSVC_CRASH_SEED the seed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "robustness_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const auto* const kFolder = testing::AddGlobalTestEnvironment(new WorkFolder("crash_safety"));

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
// old generation in turn until it is killed. alarm() bounds it should the
// parent never kill it.
[[noreturn]] void SaveUntilKilled(int ready) {
    alarm(30);
    CConfig store;
    Fill(store, 0);
    if (write(ready, "r", 1) != 1) _exit(2);
    for (;;) {
        Fill(store, 1);
        store.Save(kTarget);
        Fill(store, 0);
        store.Save(kTarget);
    }
}

// Mean time of one save of the whole content, which sets the window in
// which the kills fall.
std::chrono::microseconds SaveTime() {
    CConfig store;
    Fill(store, 0);
    constexpr int kRounds = 6;
    Clock::duration took{};
    for (int i = 0; i < kRounds; ++i) {
        Fill(store, i % 2);
        auto start = Clock::now();
        EXPECT_EQ(store.Save("timing.cfg"), 0);
        took += Clock::now() - start;
    }
    fs::remove("timing.cfg");
    return std::chrono::duration_cast<std::chrono::microseconds>(took) / kRounds;
}

TEST(CrashSafety, KilledSaveLeavesOldOrNewCompleteFile) {
    const std::string before = Saved(0);
    const std::string after = Saved(1);
    ASSERT_NE(before, after);
    const long trials = robust::EnvNumber("CFGSVC_CRASH_TRIALS", 200);
    const long seed =
        robust::EnvNumber("CFGSVC_CRASH_SEED", static_cast<long>(std::random_device{}()));
    std::mt19937 random(static_cast<unsigned>(seed));
    // Kills fall from the start of the first save to about three saves later.
    const auto window = std::max(SaveTime() * 3, std::chrono::microseconds(300));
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

        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            SaveUntilKilled(ready[1]);
        }
        close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        char byte = 0;
        bool started = poll(&wait, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "the child never got ready";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended otherwise than by the kill: status " << status;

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
