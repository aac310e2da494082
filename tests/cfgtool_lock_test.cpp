// Writers of one file take turns: thirty cfgtool sets at once keep thirty
// keys, a writer killed while it holds the lock leaves none behind, and one
// that cannot have the lock in time gives up with status 5.
#include <sys/mman.h>

#include <string>
#include <vector>

#include "basalt.h"
#include "cfgtool_support.h"

namespace {

using namespace cfgtool_test;
namespace fs = std::filesystem;

const std::string kShared = "; shared by every writer\n[app]\r\nname = demo\r\n";

TEST_F(CfgtoolTest, ThirtyWritersAtOnceKeepThirtyKeys) {
    WriteAll(At("shared.cfg"), kShared);
    constexpr int kWriters = 30;
    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(
            // A long wait: the test is about keeping keys, even on a slow machine.
            Start({"set", "--wait", "120", "shared.cfg", "app", "k" + std::to_string(i),
                   "v" + std::to_string(i)},
                  "", "w" + std::to_string(i)));
    for (int i = 0; i < kWriters; ++i) {
        Outcome o = Finish(writers[static_cast<size_t>(i)], "w" + std::to_string(i));
        EXPECT_EQ(o.status, 0) << o.err;
    }
    std::string text = ReadAll(At("shared.cfg"));
    EXPECT_EQ(text.rfind(kShared, 0), 0u) << "the lines before stay as they were";
    size_t size = kShared.size();
    for (int i = 0; i < kWriters; ++i) {
        std::string line = "k" + std::to_string(i) + " = v" + std::to_string(i) + "\r\n";
        EXPECT_NE(text.find(line), std::string::npos) << line;
        size += line.size();
    }
    EXPECT_EQ(text.size(), size) << "nothing but the thirty lines was added:\n" << text;
    EXPECT_FALSE(fs::exists(At(".shared.cfg.lock"))) << "the last writer removes the lock file";
}

// A writer stands in for cfgtool: it takes the same lock through the same
// call, says so through shared memory, and is killed while it holds it.
TEST_F(CfgtoolTest, AKilledWriterLeavesNoLockAndABusyOneGivesUp) {
    WriteAll(At("app.cfg"), kShared);
    auto* locked = static_cast<volatile int*>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(locked, MAP_FAILED);
    *locked = 0;
    std::string lockPath = At(".app.cfg.lock");
    pid_t holder = fork();
    if (holder == 0) {
        FileLock* lock = nullptr;
        *locked = sys_LockFile(lockPath.c_str(), 5000, &lock) == 0 ? 1 : -1;
        pause();
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    while (*locked == 0) usleep(1000);
    ASSERT_EQ(*locked, 1);

    Outcome busy = Run({"set", "--wait", "0.2", "app.cfg", "app", "k", "v"});
    EXPECT_EQ(busy.status, 5);
    EXPECT_EQ(
        busy.err,
        "cfgtool: app.cfg: another writer holds .app.cfg.lock, gave up after 0.2 s (--wait)\n");
    EXPECT_EQ(ReadAll(At("app.cfg")), kShared);

    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(fs::exists(lockPath)) << "a killed holder cannot remove its lock file";
    Outcome after = Run({"set", "--wait", "0", "app.cfg", "app", "k", "v"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(ReadAll(At("app.cfg")), kShared + "k = v\r\n");
    EXPECT_FALSE(fs::exists(lockPath));
    munmap(const_cast<int*>(locked), sizeof(int));
}

}  // namespace
