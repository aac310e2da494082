// The idle close of append-files by save_cfg_file, with the monotonic clock
// stood in for by this program (clock_stand_in.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cfgsvc.h"
#include "clock_stand_in.h"
#include "test_files.h"
#include "work_folder.h"

namespace fs = std::filesystem;

namespace {

// While held, the clock reads g_clockMs: milliseconds of a 64-bit clock, of
// which the tick count keeps the low 32 bits.
std::atomic<uint64_t> g_clockMs{0};

void SetClock(uint64_t ms) {
    g_clockMs = ms;
    StandInForClock([] { return g_clockMs.load(); });
}

}  // namespace

namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;
constexpr uint64_t kIdle = 120000;

const auto* const kWorkFolder = ::testing::AddGlobalTestEnvironment(new WorkFolder("idle_close"));

bool IsOpen(const std::string& name) {
    int size = files_get_list(nullptr);
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    files_get_list(buffer.data());
    for (size_t at = 0; at + 1 < static_cast<size_t>(size); at += strlen(buffer.data() + at) + 1)
        if (name == buffer.data() + at) return true;
    return false;
}

fs::path LogFolder() {
    std::string folder = get_log_path();
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

std::string ReadDisk(const std::string& name) {
    std::ifstream in(LogFolder() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Started, with an empty log folder, for every test.
class IdleClose : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(cfg_init(), 0);
        for (const auto& entry : fs::directory_iterator(LogFolder())) fs::remove_all(entry);
    }
    void TearDown() override {
        cfg_deinit();
        StandInForClock(nullptr);
    }
};

TEST_F(IdleClose, CleanFileIsClosedOnlyWhenIdleLongerThanTheLimit) {
    struct IdleCase {
        const char* label;
        uint64_t openedAt;
        uint64_t savedAt;
        bool kept;
    };
    const IdleCase cases[] = {
        {"idle exactly the limit", 5000000, 5000000 + kIdle, true},
        {"idle one past the limit", 5000000, 5000000 + kIdle + 1, false},
        {"opened at zero, one past", 0, kIdle + 1, false},
        // Opened near the wrap: its tick plus the limit passes 2^32.
        {"near the wrap, a few ms idle", kWrap - 10, kWrap - 5, true},
        {"across the wrap, a few ms idle", kWrap - 10, kWrap + 5, true},
        {"across the wrap, exactly the limit", kWrap - 10, kWrap - 10 + kIdle, true},
        {"across the wrap, one past the limit", kWrap - 10, kWrap - 10 + kIdle + 1, false},
        {"opened just past the wrap, one past", kWrap + 3, kWrap + 3 + kIdle + 1, false},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = "idle" + std::to_string(++serial) + ".log";
        SetClock(c.openedAt);
        ASSERT_EQ(files_read(name.c_str(), nullptr, 0), 0);  // opens it, clean
        SetClock(c.savedAt);
        ASSERT_EQ(save_cfg_file(), 0);
        EXPECT_EQ(IsOpen(name), c.kept);
        ASSERT_EQ(files_close(nullptr), 0);
    }
}

TEST_F(IdleClose, ReadsDoNotKeepAFileOpen) {
    const uint64_t opened = 7000000;
    SetClock(opened);
    ASSERT_EQ(files_writes("read.log", "r\n", 0), 0);
    ASSERT_EQ(save_cfg_file(), 0);  // flushed and clean from here on
    char buffer[16];
    SetClock(opened + kIdle / 2);
    ASSERT_EQ(files_read("read.log", buffer, 0), 1);
    SetClock(opened + kIdle - 1);
    ASSERT_EQ(files_read("read.log", buffer, 0), 1);
    SetClock(opened + kIdle + 1);
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_FALSE(IsOpen("read.log"));
    // The next read opens it again, from its start.
    ASSERT_EQ(files_read("read.log", buffer, -1), 1);
    EXPECT_STREQ(buffer, "r");
}

TEST_F(IdleClose, WrittenFileIsFlushedAndKeptHoweverOld) {
    const uint64_t opened = kWrap - 1000;
    SetClock(opened);
    ASSERT_EQ(files_writes("old.log", "one\n", 0), 0);
    // Far past the limit, and past a whole turn of the 32-bit tick count.
    const uint64_t late = opened + kWrap + 3 * kIdle;
    SetClock(late);
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_TRUE(IsOpen("old.log"));
    EXPECT_EQ(ReadDisk("old.log"), OnDiskText("one\n"));
    // The flush renewed its tick: it now counts as idle from there.
    SetClock(late + kIdle);
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_TRUE(IsOpen("old.log"));
    ASSERT_EQ(files_writes("old.log", "two\n", 0), 0);
    SetClock(late + 10 * kIdle);
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_TRUE(IsOpen("old.log"));
    EXPECT_EQ(ReadDisk("old.log"), OnDiskText("one\ntwo\n"));
    SetClock(late + 11 * kIdle + 1);
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_FALSE(IsOpen("old.log"));
    EXPECT_EQ(ReadDisk("old.log"), OnDiskText("one\ntwo\n"));
    // The next write opens it again.
    ASSERT_EQ(files_writes("old.log", "three\n", 0), 0);
    EXPECT_TRUE(IsOpen("old.log"));
    ASSERT_EQ(files_close("old.log"), 0);
    EXPECT_EQ(ReadDisk("old.log"), OnDiskText("one\ntwo\nthree\n"));
}

}  // namespace
