// The process-wide manager: life cycle, loading the user store, saving, the
// log folder and the debug-trace switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfg_mange.h"
#include "cfgsvc.h"
#include "clock_stand_in.h"
#include "first_log_path.h"
#include "test_files.h"
#include "trace.h"
#include "trace_capture.h"

namespace fs = std::filesystem;

// ---- The clock, watched: the saver's thread counts its readings. ----

namespace {
std::atomic<bool> g_lockHeldElsewhere{false};
std::atomic<int> g_watchedClockReads{0};
std::atomic<int> g_clockReadsWhileHeld{0};
thread_local bool t_watchClock = false;

uint64_t WatchedClock() {
    if (t_watchClock) {
        g_watchedClockReads.fetch_add(1);
        if (g_lockHeldElsewhere.load()) g_clockReadsWhileHeld.fetch_add(1);
    }
    return RealClockMs();
}

// Whether text is the saved text of two sections; they are written in the
// store's entry order, which is not fixed.
::testing::AssertionResult TwoSections(const std::string& text, const std::string& first,
                                       const std::string& second) {
    if (text == first + second || text == second + first) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "saved text: \"" << text << "\"";
}

bool HasTrace(const std::vector<CapturedTrace>& traces, int level, const std::string& text) {
    return std::find(traces.begin(), traces.end(), CapturedTrace{level, text}) != traces.end();
}

int CountLevel(const std::vector<CapturedTrace>& traces, int level) {
    return static_cast<int>(std::count_if(
        traces.begin(), traces.end(), [&](const CapturedTrace& t) { return t.level == level; }));
}

// The first call of get_log_path, before any test, while a "path" in
// section "log" overrides the folder.
FirstLogPathCall g_first;
[[maybe_unused]] ::testing::Environment* const kFirstLogPath = ::testing::AddGlobalTestEnvironment(
    new FirstLogPathEnvironment(g_first, "cfgsvc_manager", "[log]\npath = elsewhere\n"));

// Each test works in a folder of its own, base/work; the library's state
// is ended with cfg_deinit after every test.
class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        base_ = MakeTempFolder("cfgsvc_manager");
        fs::create_directory(base_ / "work");
        fs::current_path(base_ / "work");
        cwd_ = fs::current_path().string();
    }
    void TearDown() override {
        cfg_deinit();
        fs::current_path(previous_);
        fs::remove_all(base_);
    }

    // The system store's file as the library names it.
    std::string SysFileName() const { return cwd_ + "\\data\\sys.cfg"; }

    fs::path previous_;
    fs::path base_;
    std::string cwd_;
};

// ---- Life cycle ----

TEST_F(ManagerTest, SecondInitChangesNothing) {
    WriteAll("data/sys.cfg", "[a]\nb = first\n");
    ASSERT_EQ(cfg_init(), 0);
    CCfgMange* manager = GetCfgMange();
    IConfig* user = manager->User();
    IConfig* system = manager->System();
    ASSERT_EQ(cfg_load(nullptr), 0);
    ASSERT_EQ(modify_cfg("net", "port", "80"), 0);

    WriteAll("data/sys.cfg", "[a]\nb = second\n");
    EXPECT_EQ(cfg_init(), 0);
    EXPECT_TRUE(IsInitialised());
    EXPECT_EQ(GetCfgMange(), manager);
    EXPECT_EQ(manager->User(), user);
    EXPECT_EQ(manager->System(), system);
    EXPECT_STREQ(get_cfg("net", "port"), "80");
    EXPECT_STREQ(get_sys_cfg("a", "b"), "first");  // sys.cfg is not read again
}

TEST_F(ManagerTest, DeinitWritesBothStoresAndInitReadsThemAgain) {
    // A user store file that exists already is not read before cfg_load.
    WriteAll("data/config.dat", "[old]\nkey = kept\n");
    ASSERT_EQ(cfg_init(), 0);
    EXPECT_TRUE(fs::is_directory("data"));
    EXPECT_EQ(get_cfg_list(nullptr, 0), 0);
    EXPECT_EQ(get_cfg("old", "key"), nullptr);
    ASSERT_EQ(cfg_load(nullptr), 0);
    EXPECT_STREQ(get_cfg("old", "key"), "kept");
    ASSERT_EQ(modify_cfg("net", "port", "80"), 0);
    ASSERT_EQ(modify_sys_cfg("site", "name", "north"), 0);

    EXPECT_EQ(cfg_deinit(), 0);
    EXPECT_FALSE(IsInitialised());
    EXPECT_TRUE(
        TwoSections(ReadAll("data/config.dat"), "[old]\nkey = kept\n\n", "[net]\nport = 80\n\n"));
    EXPECT_EQ(ReadAll("data/sys.cfg"), "[site]\nname = north\n\n");
    EXPECT_EQ(cfg_deinit(), 0);  // not initialised: nothing to do

    // Changed by hand while the library is stopped.
    WriteAll("data/sys.cfg", "[site]\nname = south\n");
    WriteAll("data/config.dat", "[net]\nport = 8080\n");
    ASSERT_EQ(cfg_init(), 0);
    EXPECT_STREQ(get_sys_cfg("site", "name"), "south");
    EXPECT_EQ(get_cfg_list(nullptr, 0), 0);  // empty again until cfg_load
    EXPECT_EQ(get_cfg("net", "port"), nullptr);
    ASSERT_EQ(cfg_load(nullptr), 0);
    EXPECT_STREQ(get_cfg("net", "port"), "8080");
    EXPECT_EQ(get_cfg_list(nullptr, 0), 1);

    // Nothing changed since: the files are left as they are.
    EXPECT_EQ(cfg_deinit(), 0);
    EXPECT_EQ(ReadAll("data/sys.cfg"), "[site]\nname = south\n");
    EXPECT_EQ(ReadAll("data/config.dat"), "[net]\nport = 8080\n");
}

// The traces of both saves reach the logging library during cfg_deinit,
// user store first, so the library is unloaded only after them. The
// capture holds its own reference to the logging library, so its records
// survive the unload.
TEST_F(ManagerTest, DeinitSavesBothStoresBeforeUnloadingTheLoggingLibrary) {
    TraceCapture capture;
    ASSERT_TRUE(capture.Loaded());
    WriteAll("data/sys.cfg", "[log]\nconfig = 1\n");
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(nullptr), 0);
    ASSERT_EQ(modify_cfg("net", "port", "80"), 0);
    ASSERT_EQ(modify_sys_cfg("site", "name", "north"), 0);
    capture.Take();

    ASSERT_EQ(cfg_deinit(), 0);
    std::vector<CapturedTrace> traces = capture.Take();
    auto user = std::find(traces.begin(), traces.end(),
                          CapturedTrace{4, "open file to save: data\\config.dat ret=0"});
    auto system = std::find(traces.begin(), traces.end(),
                            CapturedTrace{4, "open file to save: " + SysFileName() + " ret=0"});
    ASSERT_NE(user, traces.end());
    ASSERT_NE(system, traces.end());
    EXPECT_LT(user, system);
    EXPECT_EQ(ReadAll("data/config.dat"), "[net]\nport = 80\n\n");
    EXPECT_TRUE(
        TwoSections(ReadAll("data/sys.cfg"), "[log]\nconfig = 1\n\n", "[site]\nname = north\n\n"));

    // Unloaded: a trace made now reaches nobody.
    EXPECT_EQ(GetTraceEntry(), nullptr);
}

// ---- Loading the user store ----

struct LoadCase {
    const char* name;
    const char* stored;    // "path" in section "config" of sys.cfg, or null
    const char* argument;  // what cfg_load is given
    const char* loaded;    // the file whose entries arrive
    bool recorded;         // whether the argument becomes the stored path
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

const LoadCase kLoadCases[] = {
    {"NullWithoutStoredPath", nullptr, nullptr, "data/config.dat", false},
    {"EmptyWithoutStoredPath", nullptr, "", "data/config.dat", false},
    {"NullWithStoredPath", "keep.cfg", nullptr, "keep.cfg", false},
    {"EmptyWithStoredPath", "keep.cfg", "", "keep.cfg", false},
    {"DifferingPath", "keep.cfg", "other.cfg", "other.cfg", true},
    {"SamePath", "keep.cfg", "keep.cfg", "keep.cfg", false},
    {"PathWithoutStoredPath", nullptr, "other.cfg", "other.cfg", false},
    {"BackslashPath", nullptr, "sub\\inner.cfg", "sub/inner.cfg", false},
};

class LoadPathTest : public ManagerTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadPathTest, LoadsTheRightFileAndRecordsOnlyAChange) {
    const LoadCase& c = GetParam();
    for (const char* file : {"data/config.dat", "keep.cfg", "other.cfg", "sub/inner.cfg"})
        WriteAll(file, std::string("[f]\nname = ") + file + "\n");
    // Written by hand, so that a rewrite of sys.cfg would show.
    std::string sysText = c.stored != nullptr ? std::string("[config]\npath=") + c.stored + "\n"
                                              : std::string("[x]\ny=1\n");
    WriteAll("data/sys.cfg", sysText);

    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(c.argument), 0);
    EXPECT_STREQ(get_cfg("f", "name"), c.loaded);
    const char* stored = get_sys_cfg("config", "path");
    if (c.recorded)
        EXPECT_STREQ(stored, c.argument);
    else if (c.stored != nullptr)
        EXPECT_STREQ(stored, c.stored);
    else
        EXPECT_EQ(stored, nullptr);

    // The user store is bound to the file it loaded.
    ASSERT_EQ(modify_cfg("f", "name", "changed"), 0);
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_EQ(ReadAll(c.loaded), "[f]\nname = changed\n\n");
    if (c.recorded)
        EXPECT_EQ(ReadAll("data/sys.cfg"), std::string("[config]\npath = ") + c.argument + "\n\n");
    else
        EXPECT_EQ(ReadAll("data/sys.cfg"), sysText);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadPathTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, LoadTakesAPathOf255CharactersAndRefuses256) {
    WriteAll("data/sys.cfg", "[config]\npath=keep.cfg\n");
    WriteAll("keep.cfg", "[f]\nname = keep\n");
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(nullptr), 0);

    std::string longest = "data\\" + std::string(250, 'x');
    ASSERT_EQ(longest.size(), 255u);
    std::string tooLong = longest + "y";
    EXPECT_EQ(cfg_load(tooLong.c_str()), CFG_EINVAL);
    EXPECT_STREQ(get_cfg("f", "name"), "keep");
    EXPECT_STREQ(get_sys_cfg("config", "path"), "keep.cfg");
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_EQ(ReadAll("data/sys.cfg"), "[config]\npath=keep.cfg\n");  // still unchanged

    WriteAll("data/" + std::string(250, 'x'), "[f]\nname = long\n");
    EXPECT_EQ(cfg_load(longest.c_str()), 0);
    EXPECT_STREQ(get_cfg("f", "name"), "long");
    EXPECT_STREQ(get_sys_cfg("config", "path"), longest.c_str());
}

TEST_F(ManagerTest, LoadOfAMissingFileKeepsTheEntries) {
    TraceCapture capture;
    ASSERT_TRUE(capture.Loaded());
    WriteAll("data/config.dat", "[f]\nname = default\n");
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(nullptr), 0);
    capture.Take();

    EXPECT_EQ(cfg_load("missing.cfg"), 0);
    EXPECT_STREQ(get_cfg("f", "name"), "default");
    EXPECT_TRUE(HasTrace(capture.Take(), 2,
                         "File:manage CConfig::ReadConfig(Line:297) open file missing.cfg error."));

    // Bound to the new name all the same: a save creates it.
    ASSERT_EQ(modify_cfg("f", "more", "1"), 0);
    ASSERT_EQ(save_cfg_file(), 0);
    std::string saved = ReadAll("missing.cfg");
    EXPECT_NE(saved.find("name = default\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("more = 1\n"), std::string::npos) << saved;
}

// ---- Saving ----

// The system's error for a target that is a folder.
#if defined(_WIN32)
constexpr int kFolderInTheWay = 267;  // ERROR_DIRECTORY
#else
constexpr int kFolderInTheWay = 21;  // EISDIR
#endif

TEST_F(ManagerTest, FailedSaveIsTriedAgainAtTheNextSave) {
    TraceCapture capture;
    ASSERT_TRUE(capture.Loaded());
    fs::create_directories("data/sys.cfg");  // a folder where the file should be
    fs::create_directories("user.cfg");
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load("user.cfg"), 0);
    ASSERT_EQ(modify_cfg("net", "port", "80"), 0);
    ASSERT_EQ(modify_sys_cfg("site", "name", "north"), 0);
    capture.Take();

    EXPECT_EQ(save_cfg_file(), CFG_EINVAL);
    std::vector<CapturedTrace> traces = capture.Take();
    EXPECT_EQ(CountLevel(traces, 1), 2);
    EXPECT_TRUE(HasTrace(traces, 1,
                         "File:manage CConfig::SaveConfig(Line:332) open file: user.cfg fail " +
                             std::to_string(kFolderInTheWay)));
    EXPECT_EQ(std::distance(fs::directory_iterator("data"), fs::directory_iterator()), 1)
        << "a temporary file was left behind";

    fs::remove("data/sys.cfg");
    fs::remove("user.cfg");
    EXPECT_EQ(save_cfg_file(), 0);
    EXPECT_EQ(ReadAll("user.cfg"), "[net]\nport = 80\n\n");
    EXPECT_EQ(ReadAll("data/sys.cfg"), "[site]\nname = north\n\n");
    EXPECT_EQ(CountLevel(capture.Take(), 1), 0);
}

// A file opened while save_cfg_file waits for the manager lock must not
// look idle for ages, so the clock is read only once the lock is held.
TEST_F(ManagerTest, SaveReadsTheClockOnlyOnceItHoldsTheManagerLock) {
    ASSERT_EQ(cfg_init(), 0);
    SysLock* lock = GetCfgMange()->Lock();
    g_watchedClockReads = 0;
    g_clockReadsWhileHeld = 0;
    StandInForClock(WatchedClock);
    sys_EnterCriticalSection(lock);
    g_lockHeldElsewhere = true;
    std::thread saver([] {
        t_watchClock = true;
        save_cfg_file();
        t_watchClock = false;
    });
    // Time for the saver to get as far as the lock; a reading made before
    // taking it shows up here at once.
    for (int i = 0; i < 50 && g_watchedClockReads == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_lockHeldElsewhere = false;
    sys_LeaveCriticalSection(lock);
    saver.join();
    StandInForClock(nullptr);
    EXPECT_GE(g_watchedClockReads.load(), 1);
    EXPECT_EQ(g_clockReadsWhileHeld.load(), 0);
}

// Where the working folder does not fit in 255 characters, the data folder
// is the relative "data", which is the same place.
TEST_F(ManagerTest, LongWorkingFolderKeepsTheDataFolderInPlace) {
#if defined(_WIN32)
    GTEST_SKIP() << "a working folder over 255 characters puts its files past the 260-character "
                    "path limit of the Windows file functions";
#endif
    fs::path deep = fs::current_path();
    while (deep.string().size() <= 300) deep /= std::string(40, 'd');
    fs::create_directories(deep);
    fs::current_path(deep);
    WriteAll("data/sys.cfg", "[a]\nb = 1\n");
    ASSERT_EQ(cfg_init(), 0);
    EXPECT_STREQ(get_sys_cfg("a", "b"), "1");
    ASSERT_EQ(cfg_load(nullptr), 0);
    ASSERT_EQ(modify_cfg("net", "port", "80"), 0);
    ASSERT_EQ(modify_sys_cfg("a", "b", "2"), 0);
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_EQ(ReadAll("data/sys.cfg"), "[a]\nb = 2\n\n");
    EXPECT_EQ(ReadAll("data/config.dat"), "[net]\nport = 80\n\n");
}

// ---- The log folder ----

TEST_F(ManagerTest, DefaultLogFolderIsFormedAtTheFirstCallEvenWhenOverridden) {
    EXPECT_EQ(g_first.returned, "elsewhere");
    EXPECT_TRUE(g_first.createdOnDisk);
    // Formed once: another working folder does not change it.
    EXPECT_EQ(get_log_path(), g_first.expected);
    char buffer[CFG_VALUE_SIZE * 4] = {};
    EXPECT_EQ(get_log_paths(buffer), 0);
    EXPECT_EQ(buffer, g_first.expected);
    EXPECT_EQ(get_log_paths(nullptr), CFG_EINVAL);
}

TEST_F(ManagerTest, SetLogPathStoresAFolderUnderTheCurrentPathRelative) {
    const std::string base = base_.string();
    struct Case {
        std::string path;
        std::string stored;
    } cases[] = {
        {cwd_ + "/log", "log"},
        {cwd_ + "\\logs\\deep", "logs\\deep"},
        {cwd_, cwd_},
        {cwd_ + "/", cwd_ + "/"},
        {cwd_ + "x/log", cwd_ + "x/log"},  // begins with the current path, not under it
        {"relative\\dir", "relative\\dir"},
        {base + "/other/log", base + "/other/log"},
    };
    ASSERT_EQ(cfg_init(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(set_log_path(c.path.c_str()), 0);
        EXPECT_EQ(get_log_path(), c.stored);
        EXPECT_STREQ(get_sys_cfg("log", "path"), c.stored.c_str());
        char buffer[CFG_VALUE_SIZE] = {};
        EXPECT_EQ(get_log_paths(buffer), 0);
        EXPECT_EQ(buffer, c.stored);
        std::string native = c.stored;
        std::replace(native.begin(), native.end(), '\\', '/');
        EXPECT_TRUE(fs::is_directory(native));
    }

    // Refused: the folder stays as it was.
    EXPECT_EQ(set_log_path(nullptr), CFG_EINVAL);
    EXPECT_EQ(set_log_path(""), CFG_EINVAL);
    std::string tooLong = cwd_ + "/" + std::string(300, 'l');
    EXPECT_EQ(set_log_path(tooLong.c_str()), CFG_EINVAL);
    EXPECT_EQ(get_log_path(), cases[std::size(cases) - 1].stored);

    ASSERT_EQ(set_log_path((cwd_ + "/log").c_str()), 0);
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_EQ(ReadAll("data/sys.cfg"), "[log]\npath = log\n\n");
    ASSERT_EQ(cfg_deinit(), 0);
    EXPECT_EQ(get_log_path(), g_first.expected);
    ASSERT_EQ(cfg_init(), 0);
    EXPECT_STREQ(get_log_path(), "log");
}

// ---- The debug-trace switch ----

struct SwitchCase {
    const char* name;
    const char* sysText;  // null: no sys.cfg
    bool on;
};

void PrintTo(const SwitchCase& c, std::ostream* out) {
    *out << c.name;
}

class DebugSwitchTest : public ManagerTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DebugSwitchTest, FollowsLogConfig) {
    TraceCapture capture;
    ASSERT_TRUE(capture.Loaded());
    if (GetParam().sysText != nullptr) WriteAll("data/sys.cfg", GetParam().sysText);
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(nullptr), 0);
    capture.Take();
    ASSERT_EQ(modify_cfg("a", "b", "c"), 0);
    std::vector<CapturedTrace> traces = capture.Take();
    if (GetParam().on) {
        EXPECT_TRUE(HasTrace(traces, 4, "data\\config.dat set config: [a]/b=c"));
        EXPECT_TRUE(HasTrace(traces, 4, "InsertCfg a/b = c"));
    } else {
        EXPECT_EQ(CountLevel(traces, 4), 0);
    }
}

const SwitchCase kSwitchCases[] = {
    {"One", "[log]\nconfig = 1\n", true},   {"OtherNonzero", "[log]\nconfig = 7\n", true},
    {"Zero", "[log]\nconfig = 0\n", false}, {"AbsentKey", "[log]\npath = logs\n", false},
    {"NoSysFile", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DebugSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, DebugSwitchIsReadOnlyAfterSysCfg) {
    TraceCapture capture;
    ASSERT_TRUE(capture.Loaded());
    WriteAll("data/sys.cfg", "[log]\nconfig = 0\n");
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_deinit(), 0);

    WriteAll("data/sys.cfg", "[log]\nconfig = 1\n");
    capture.Take();
    ASSERT_EQ(cfg_init(), 0);
    EXPECT_EQ(CountLevel(capture.Take(), 4), 0);  // the switch was still clear while reading
    ASSERT_EQ(cfg_deinit(), 0);

    ASSERT_EQ(cfg_init(), 0);  // now set from the start before
    std::vector<CapturedTrace> traces = capture.Take();
    EXPECT_TRUE(HasTrace(traces, 4, "open file to read: " + SysFileName() + " ret=0"));
    EXPECT_TRUE(HasTrace(traces, 4, "read line: config = 1"));
}

}  // namespace
