// The exported configuration functions on the user store and the system
// store, and the calls that the life cycle refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfgsvc.h"
#include "first_log_path.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Runs the exported functions through the library's life cycle: refused before cfg_init and after
// cfg_deinit, working in between. Tests run inside a temporary folder, because the stores' files
// lie at relative paths such as data/config.dat. The typed calls go through a table of function
// pointers, so one test body serves the user store and the system store. The library's state
// belongs to the process, so the fixtures start and end it around a test, and a test that restarts
// it calls cfg_init and then cfg_load(nullptr) before it reads saved entries back.
bool AllBytes(const char* buffer, size_t size, char byte) {
    for (size_t i = 0; i < size; ++i)
        if (buffer[i] != byte) return false;
    return true;
}

// The first call of get_log_path, before any test and before cfg_init.
FirstLogPathCall g_first;
// Registered while globals are initialised, so the environment's set-up runs ahead of the
// fixtures. GoogleTest owns the pointer and deletes it. g_first has to stay defined above, since
// globals of one file are initialised in order of definition.
[[maybe_unused]] ::testing::Environment* const kFirstLogPath =
    ::testing::AddGlobalTestEnvironment(new FirstLogPathEnvironment(g_first, "cfgsvc_exports"));

// Each test works in a folder of its own; the library's state is ended with
// cfg_deinit after every test.
class ExportsTest : public ::testing::Test {
  protected:
    // previous_ is stored before the assertion can leave the function, because TearDown runs even
    // after a failed SetUp and goes back to that folder.
    void SetUp() override {
        previous_ = fs::current_path();
        base_ = MakeTempFolder("cfgsvc_exports");
        ASSERT_FALSE(base_.empty());
        fs::current_path(base_);
        cwd_ = fs::current_path().string();
    }
    // The order matters: cfg_deinit can still write the stores at relative paths, so it runs while
    // the test's folder is current, and the folder is left before it is removed. A test that
    // already ended the library is no problem, as a further cfg_deinit returns 0.
    void TearDown() override {
        cfg_deinit();
        fs::current_path(previous_);
        fs::remove_all(base_);
    }

    fs::path previous_;
    fs::path base_;
    std::string cwd_;
};

// ... with the library started and the user store loaded.
class InitialisedTest : public ExportsTest {
  protected:
    // The base SetUp goes first, so that the library starts in the test's own folder. With a null
    // path cfg_load reads data/config.dat, and it returns 0 as well when the folder holds no such
    // file yet.
    void SetUp() override {
        ExportsTest::SetUp();
        ASSERT_EQ(cfg_init(), 0);
        ASSERT_EQ(cfg_load(nullptr), 0);
    }
};

// ---- Before cfg_init and after cfg_deinit ----

std::string Int(int value) {
    // The type word in front lets results of different types share one string column and still
    // differ: an int 0 does not equal a double 0.
    return "int " + std::to_string(value);
}
// Null is handled apart because a std::string must not be built from a null pointer. The quotes
// keep a null result distinct from the text "null".
std::string Text(const char* text) {
    return text == nullptr ? "null" : "text \"" + std::string(text) + "\"";
}
// A stream prints 0.0 as "0", and six significant digits are enough here, since the table expects
// no other double.
std::string Real(double value) {
    std::ostringstream out;
    out << "double " << value;
    return out.str();
}

// get_cfgs and its kin with a buffer that must stay untouched.
template <typename F>
std::string IntAndBuffer(F call) {
    char buffer[CFG_VALUE_SIZE];
    memset(buffer, 'Z', sizeof buffer);
    int result = call(buffer);
    // A changed byte adds a suffix to the result, so the row no longer equals the plain "int N"
    // that the table expects.
    return Int(result) + (AllBytes(buffer, sizeof buffer, 'Z') ? "" : ", buffer written");
}

// The call is kept as a function, not as its result, so that one table can be run twice, in two
// states of the library.
struct ExportCall {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
};

// Every export as the library answers it while not initialised.
std::vector<ExportCall> NotInitialisedTable(const std::string& defaultLog) {
    // Calls that return a status answer CFG_ENOINIT, apart from cfg_deinit and the log path
    // getters. Getters that return a pointer or a number have no place for a status and give null
    // or 0. For get_cfgs the state counts before the arguments: even a null buffer gives
    // CFG_ENOINIT.
    const std::string refused = Int(CFG_ENOINIT);
    return {
        {"cfg_deinit", [] { return Int(cfg_deinit()); }, Int(0)},
        {"cfg_load(null)", [] { return Int(cfg_load(nullptr)); }, refused},
        {"cfg_load(path)", [] { return Int(cfg_load("user.cfg")); }, refused},
        {"save_cfg_file", [] { return Int(save_cfg_file()); }, refused},
        {"set_log_path", [] { return Int(set_log_path("logs")); }, refused},
        {"set_log_path(null)", [] { return Int(set_log_path(nullptr)); }, refused},
        {"get_log_path", [] { return Text(get_log_path()); }, Text(defaultLog.c_str())},
        {"get_log_paths",
         [] {
             // Zeroed, so that Text finds an empty string and not stray bytes if the call writes
             // nothing.
             char buffer[4096] = {};
             int result = get_log_paths(buffer);
             return Int(result) + " " + Text(buffer);
         },
         Int(0) + " " + Text(defaultLog.c_str())},
        {"get_log_paths(null)", [] { return Int(get_log_paths(nullptr)); }, Int(CFG_EINVAL)},
        {"modify_cfg", [] { return Int(modify_cfg("net", "port", "80")); }, refused},
        {"get_cfg", [] { return Text(get_cfg("net", "port")); }, "null"},
        {"get_cfgs",
         [] { return IntAndBuffer([](char* b) { return get_cfgs("net", "port", b); }); }, refused},
        {"get_cfgs(null buffer)", [] { return Int(get_cfgs("net", "port", nullptr)); }, refused},
        {"modify_cfg_int", [] { return Int(modify_cfg_int("net", "port", 80)); }, refused},
        {"get_cfg_int", [] { return Int(get_cfg_int("net", "port")); }, Int(0)},
        {"modify_cfg_double", [] { return Int(modify_cfg_double("net", "ratio", 0.5)); }, refused},
        {"get_cfg_double", [] { return Real(get_cfg_double("net", "ratio")); }, Real(0.0)},
        {"get_cfg_list",
         [] {
             // The count of 0 alone would not show whether items were written, so the marker bytes
             // are checked too.
             char items[4 * CFG_LIST_ITEM_SIZE];
             memset(items, 'Z', sizeof items);
             int count = get_cfg_list(items, 4);
             return Int(count) + (AllBytes(items, sizeof items, 'Z') ? "" : ", items written");
         },
         Int(0)},
        {"get_cfg_list(null)", [] { return Int(get_cfg_list(nullptr, 0)); }, Int(0)},
        {"modify_sys_cfg", [] { return Int(modify_sys_cfg("site", "name", "north")); }, refused},
        {"get_sys_cfg", [] { return Text(get_sys_cfg("site", "name")); }, "null"},
        {"get_sys_cfgs",
         [] { return IntAndBuffer([](char* b) { return get_sys_cfgs("site", "name", b); }); },
         refused},
        {"modify_sys_cfg_int", [] { return Int(modify_sys_cfg_int("site", "id", 7)); }, refused},
        {"get_sys_cfg_int", [] { return Int(get_sys_cfg_int("site", "id")); }, Int(0)},
        {"modify_sys_cfg_double", [] { return Int(modify_sys_cfg_double("site", "r", 1.5)); },
         refused},
        {"get_sys_cfg_double", [] { return Real(get_sys_cfg_double("site", "r")); }, Real(0.0)},
    };
}

// Both runs use the same row names; the trace tells in a failure message which of them it was.
void CheckNotInitialised(const std::vector<ExportCall>& table, const char* when) {
    SCOPED_TRACE(when);
    for (const ExportCall& row : table) EXPECT_EQ(row.call(), row.expected) << row.name;
}

TEST_F(ExportsTest, EveryExportRefusedBeforeInitAndAfterDeinit) {
    EXPECT_EQ(g_first.returned, g_first.expected);
    EXPECT_TRUE(g_first.createdOnDisk);
    const std::vector<ExportCall> table = NotInitialisedTable(g_first.expected);
    CheckNotInitialised(table, "before cfg_init");
    // The table passes "logs" and "user.cfg" to refused calls, and data is where the stores' files
    // go, so any of the three would show a call that got through.
    EXPECT_FALSE(fs::exists("data"));
    EXPECT_FALSE(fs::exists("logs"));
    EXPECT_FALSE(fs::exists("user.cfg"));

    ASSERT_EQ(cfg_init(), 0);
    // Nothing of the refused calls arrived.
    EXPECT_EQ(get_cfg_list(nullptr, 0), 0);
    EXPECT_EQ(get_sys_cfg("site", "name"), nullptr);
    EXPECT_EQ(cfg_load(nullptr), 0);
    // Counted again after the load, in case a refused modify_cfg had left a file for it to read.
    EXPECT_EQ(get_cfg_list(nullptr, 0), 0);
    // These values differ from the table's "80" and "north", so a refused call that got through in
    // the second run would change the files.
    ASSERT_EQ(modify_cfg("net", "port", "8080"), 0);
    ASSERT_EQ(modify_sys_cfg("site", "name", "south"), 0);
    ASSERT_EQ(set_log_path("logs"), 0);
    // No save_cfg_file comes before this: ending the library has to bring the entry into
    // data/config.dat by itself.
    ASSERT_EQ(cfg_deinit(), 0);
    const std::string user = ReadAll("data/config.dat");
    const std::string system = ReadAll("data/sys.cfg");
    // Pins the written form, with spaces around "=" and an empty line after the section. It also
    // makes sure that the comparison after the second run is not between two empty texts.
    ASSERT_EQ(user, "[net]\nport = 8080\n\n");

    CheckNotInitialised(table, "after cfg_deinit");
    EXPECT_EQ(ReadAll("data/config.dat"), user);
    EXPECT_EQ(ReadAll("data/sys.cfg"), system);
    EXPECT_FALSE(fs::exists("user.cfg"));
}

// ---- The typed exports, on either store ----

struct StoreApi {
    // Becomes part of the test names as well, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    int (*modify)(const char*, const char*, const char*);
    const char* (*get)(const char*, const char*);
    int (*gets)(const char*, const char*, char*);
    int (*modifyInt)(const char*, const char*, int);
    int (*getInt)(const char*, const char*);
    int (*modifyDouble)(const char*, const char*, double);
    double (*getDouble)(const char*, const char*);
};

// GoogleTest finds this by argument lookup; without it a failure would print the parameter as raw
// bytes.
void PrintTo(const StoreApi& api, std::ostream* out) {
    *out << api.name;
}

// Filled by position. The members' signatures all differ, so a wrong order does not compile.
const StoreApi kUser{"User",         modify_cfg,  get_cfg,           get_cfgs,
                     modify_cfg_int, get_cfg_int, modify_cfg_double, get_cfg_double};
// A user store function placed in this row would compile, since both stores share the signatures,
// and the suite would then test the wrong store.
const StoreApi kSystem{
    "System",           modify_sys_cfg,  get_sys_cfg,           get_sys_cfgs,
    modify_sys_cfg_int, get_sys_cfg_int, modify_sys_cfg_double, get_sys_cfg_double};

class StoreExportsTest : public InitialisedTest, public ::testing::WithParamInterface<StoreApi> {};

TEST_P(StoreExportsTest, NumbersReadBackInEveryForm) {
    const StoreApi& api = GetParam();
    ASSERT_EQ(api.modifyInt("n", "answer", 42), 0);
    EXPECT_STREQ(api.get("n", "answer"), "42");
    EXPECT_EQ(api.getInt("n", "answer"), 42);
    EXPECT_EQ(api.getDouble("n", "answer"), 42.0);

    ASSERT_EQ(api.modifyInt("n", "below", -7), 0);
    EXPECT_STREQ(api.get("n", "below"), "-7");
    EXPECT_EQ(api.getInt("n", "below"), -7);

    ASSERT_EQ(api.modifyDouble("n", "ratio", 0.5), 0);
    // Doubles are stored as text with eight decimals. 0.5 survives that exactly, which is why the
    // next check can ask for equality.
    EXPECT_STREQ(api.get("n", "ratio"), "0.50000000");
    EXPECT_EQ(api.getDouble("n", "ratio"), 0.5);
    EXPECT_EQ(api.getInt("n", "ratio"), 0);

    // A 0 from the numeric getters has several meanings: a word and a missing key both give it.
    // The null from get is what shows that a key is absent.
    ASSERT_EQ(api.modify("n", "word", "port"), 0);
    EXPECT_EQ(api.getInt("n", "word"), 0);
    EXPECT_EQ(api.getDouble("n", "word"), 0.0);
    EXPECT_EQ(api.getInt("n", "absent"), 0);
    EXPECT_EQ(api.getDouble("n", "absent"), 0.0);
    EXPECT_EQ(api.get("n", "absent"), nullptr);
}

TEST_P(StoreExportsTest, CopyingGetterChecksBufferThenNames) {
    const StoreApi& api = GetParam();
    ASSERT_EQ(api.modify("s", "k", "value"), 0);
    EXPECT_EQ(api.gets("s", "k", nullptr), CFG_EINVAL);  // even though the key exists

    char buffer[CFG_VALUE_SIZE];
    // Filled once, before the loop: no round may write a byte, so the marker has to last through
    // all six pairs.
    memset(buffer, 'Z', sizeof buffer);
    for (auto [section, key] : {std::pair<const char*, const char*>{"s", "absent"},
                                {"absent", "k"},
                                {"", "k"},
                                {"s", ""},
                                {nullptr, "k"},
                                {"s", nullptr}}) {
        SCOPED_TRACE(std::string(section ? section : "(null)") + "/" + (key ? key : "(null)"));
        EXPECT_EQ(api.gets(section, key, buffer), CFG_ENOTFOUND);
        EXPECT_TRUE(AllBytes(buffer, sizeof buffer, 'Z'));
    }
    // Setting refuses what looking up merely does not find.
    EXPECT_EQ(api.modify("", "k", "value"), CFG_EINVAL);

    EXPECT_EQ(api.gets("s", "k", buffer), 0);
    EXPECT_STREQ(buffer, "value");

    // The longest value that fits: with its closing NUL it fills the buffer exactly. One byte more
    // is refused, as RefusedCallsChangeNeitherStore checks.
    std::string longest(CFG_VALUE_SIZE - 1, 'v');
    ASSERT_EQ(api.modify("s", "long", longest.c_str()), 0);
    EXPECT_EQ(api.gets("s", "long", buffer), 0);
    EXPECT_EQ(buffer, longest);
}

TEST_P(StoreExportsTest, EmptyValueRemovesTheKey) {
    const StoreApi& api = GetParam();
    ASSERT_EQ(api.modify("a", "x", "1"), 0);
    ASSERT_EQ(api.modify("a", "y", "2"), 0);
    ASSERT_EQ(api.modify("a", "x", ""), 0);
    EXPECT_EQ(api.get("a", "x"), nullptr);
    EXPECT_STREQ(api.get("a", "y"), "2");
    // Removing a key that was never set counts as success, not as CFG_ENOTFOUND.
    EXPECT_EQ(api.modify("a", "never", ""), 0);
    EXPECT_EQ(api.get("a", "never"), nullptr);
}

// The modify functions of either store, as a refused call would give them.
TEST_P(StoreExportsTest, RefusedCallsChangeNeitherStore) {
    const StoreApi& api = GetParam();
    // The fixture has already started the library, so it is ended here and started again to read
    // the files written below.
    ASSERT_EQ(cfg_deinit(), 0);
    // Written by hand, so that a rewrite of either file would show.
    WriteAll("data/config.dat", "[f]\nname=user\n");
    WriteAll("data/sys.cfg", "[f]\nname=system\n");
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(nullptr), 0);

    const std::string tooLongValue(CFG_VALUE_SIZE, 'v');
    const std::string longSection(100, 's');
    const std::string longKey(27, 'k');  // with the section, 127 bytes
    // The calls run while this array is filled, from top to bottom, so all of them are over before
    // the first result is checked. 1e300 with eight decimals needs 310 characters: 301 digits, the
    // point and the decimals.
    struct Refused {
        const char* what;
        int result;
    } refused[] = {
        {"null section", api.modify(nullptr, "name", "x")},
        {"null key", api.modify("f", nullptr, "x")},
        {"null value", api.modify("f", "name", nullptr)},
        {"empty section", api.modify("", "name", "x")},
        {"empty key", api.modify("f", "", "x")},
        {"slash in section", api.modify("f/g", "name", "x")},
        {"line break in value", api.modify("f", "name", "x\ny = 1")},
        {"line break in key", api.modify("f", "na\nme", "x")},
        {"value too long", api.modify("f", "name", tooLongValue.c_str())},
        {"names too long", api.modify(longSection.c_str(), longKey.c_str(), "x")},
        {"int, null key", api.modifyInt("f", nullptr, 1)},
        {"double too long as text", api.modifyDouble("f", "name", 1e300)},
    };
    for (const Refused& r : refused) EXPECT_EQ(r.result, CFG_EINVAL) << r.what;

    // Both stores are read whichever one the parameter names, so a call that reached the wrong
    // store would show too.
    EXPECT_STREQ(get_cfg("f", "name"), "user");
    EXPECT_STREQ(get_sys_cfg("f", "name"), "system");
    EXPECT_EQ(get_cfg_list(nullptr, 0), 1);
    ASSERT_EQ(save_cfg_file(), 0);
    ASSERT_EQ(cfg_deinit(), 0);
    // The library itself would write "name = user" and an empty line after it, so equal bytes mean
    // that neither the save nor cfg_deinit rewrote an unchanged store.
    EXPECT_EQ(ReadAll("data/config.dat"), "[f]\nname=user\n");
    EXPECT_EQ(ReadAll("data/sys.cfg"), "[f]\nname=system\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreExportsTest, ::testing::Values(kUser, kSystem),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The two stores and the key list ----

TEST_F(InitialisedTest, StoresAreSeparate) {
    ASSERT_EQ(modify_sys_cfg("only", "system", "1"), 0);
    ASSERT_EQ(modify_cfg("only", "user", "2"), 0);
    EXPECT_EQ(get_cfg("only", "system"), nullptr);
    EXPECT_EQ(get_sys_cfg("only", "user"), nullptr);
    EXPECT_STREQ(get_sys_cfg("only", "system"), "1");
    EXPECT_STREQ(get_cfg("only", "user"), "2");
    EXPECT_EQ(get_cfg_list(nullptr, 0), 1);  // the list is the user store's

    ASSERT_EQ(modify_cfg("same", "key", "user"), 0);
    ASSERT_EQ(modify_sys_cfg("same", "key", "system"), 0);
    EXPECT_STREQ(get_cfg("same", "key"), "user");
    EXPECT_STREQ(get_sys_cfg("same", "key"), "system");
    ASSERT_EQ(save_cfg_file(), 0);
    // The words "user" and "system" occur as keys and values of their own store, and the section
    // names contain neither, so finding one in the other file means that entries were mixed.
    EXPECT_EQ(ReadAll("data/sys.cfg").find("user"), std::string::npos);
    EXPECT_EQ(ReadAll("data/config.dat").find("system"), std::string::npos);
}

TEST_F(InitialisedTest, ListCountsAndFillsSortedItems) {
    // Set in an order that is not the sorted one, so a list in order of insertion would fail the
    // check below.
    for (auto [section, key] :
         {std::pair<const char*, const char*>{"b", "x"}, {"a", "y"}, {"a", "x"}})
        ASSERT_EQ(modify_cfg(section, key, "1"), 0);

    std::vector<char> items(4 * CFG_LIST_ITEM_SIZE, 'Z');
    // A null buffer, a size of 0 and a negative size all just ask for the count.
    EXPECT_EQ(get_cfg_list(nullptr, 4), 3);
    EXPECT_EQ(get_cfg_list(items.data(), 0), 3);
    EXPECT_EQ(get_cfg_list(items.data(), -1), 3);
    EXPECT_TRUE(AllBytes(items.data(), items.size(), 'Z'));

    // Room for two: two items written, the count still full.
    EXPECT_EQ(get_cfg_list(items.data(), 2), 3);
    EXPECT_TRUE(AllBytes(items.data() + 2 * CFG_LIST_ITEM_SIZE, 2 * CFG_LIST_ITEM_SIZE, 'Z'));

    EXPECT_EQ(get_cfg_list(items.data(), 4), 3);
    const char* expected[][2] = {{"a", "x"}, {"a", "y"}, {"b", "x"}};
    for (int i = 0; i < 3; ++i) {
        // Item i starts at i * CFG_LIST_ITEM_SIZE, with the section at its start and the key at
        // CFG_LIST_KEY_OFFSET, each ended by a NUL.
        const char* item = items.data() + i * CFG_LIST_ITEM_SIZE;
        EXPECT_STREQ(item, expected[i][0]) << i;
        EXPECT_STREQ(item + CFG_LIST_KEY_OFFSET, expected[i][1]) << i;
    }
    EXPECT_TRUE(AllBytes(items.data() + 3 * CFG_LIST_ITEM_SIZE, CFG_LIST_ITEM_SIZE, 'Z'));

    // An empty value takes its entry off the list.
    ASSERT_EQ(modify_cfg("a", "y", ""), 0);
    EXPECT_EQ(get_cfg_list(nullptr, 0), 2);
    ASSERT_EQ(modify_cfg("a", "never", ""), 0);
    EXPECT_EQ(get_cfg_list(nullptr, 0), 2);
}

// ---- Threads ----

// Workers use the exports of both stores while another thread saves in a
// loop; what every worker wrote last is what the files hold afterwards.
TEST_F(InitialisedTest, ExportsRunBesideSavesOnOtherThreads) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 200;
    // kRounds has to be a multiple of kKeys for the final check: rounds 180 to 199 write k0 to k19
    // one last time, which leaves 180 in k0 and 199 in k19.
    constexpr int kKeys = 20;
    std::atomic<int> running{kWorkers};
    std::atomic<int> failures{0};
    std::atomic<bool> saving{false};  // the workers start once the saver runs

    auto work = [&](int worker) {
        while (!saving) std::this_thread::yield();
        // A section for each worker lets it check its own values exactly; in the user store the
        // workers contend for one entry, the shared counter.
        const std::string section = "w" + std::to_string(worker);
        char buffer[CFG_VALUE_SIZE];
        std::vector<char> items(8 * CFG_LIST_ITEM_SIZE);
        for (int i = 0; i < kRounds; ++i) {
            const std::string key = "k" + std::to_string(i % kKeys);
            const std::string value = std::to_string(i);
            if (modify_cfg(section.c_str(), key.c_str(), value.c_str()) != 0) ++failures;
            const char* own = get_cfg(section.c_str(), key.c_str());  // no one else writes it
            if (own == nullptr || value != own) ++failures;
            if (modify_cfg_int("shared", "counter", i) != 0) ++failures;
            // Only the status is checked, because another worker may have changed the counter
            // since the line above.
            if (get_cfgs("shared", "counter", buffer) != 0) ++failures;
            (void)get_cfg_int("shared", "counter");
            // Gives the saves and lists an entry that comes and goes. It has to end removed, or
            // the final count would be too high.
            if (modify_cfg(section.c_str(), "gone", "x") != 0 ||
                modify_cfg(section.c_str(), "gone", "") != 0)
                ++failures;
            if (modify_sys_cfg_double(section.c_str(), "ratio", i * 0.5) != 0) ++failures;
            // Halves keep their exact value in eight decimals, for example 99.5 as "99.50000000",
            // so equality is fair.
            if (get_sys_cfg_double(section.c_str(), "ratio") != i * 0.5) ++failures;
            if (get_sys_cfgs("shared", "absent", buffer) != CFG_ENOTFOUND) ++failures;
            // The total depends on how far the other workers are, but this worker's own entries
            // make it at least 1. It may exceed the 8 items there is room for.
            if (get_cfg_list(items.data(), 8) < 1) ++failures;
        }
        --running;
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) threads.emplace_back(work, w);
    // A plain int is enough: the saver thread alone changes it, and it is read after the join.
    int saves = 0;
    std::thread saver([&] {
        saving = true;
        // Ends with the last worker or after 60 saves, whichever comes first. Entries set after
        // the last save reach the file through cfg_deinit.
        for (; running > 0 && saves < 60; ++saves)
            if (save_cfg_file() != 0) ++failures;
    });
    for (std::thread& t : threads) t.join();
    saver.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(saves, 0);

    // The restart makes the checks below read what the files hold, not what was left in memory.
    ASSERT_EQ(cfg_deinit(), 0);
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(nullptr), 0);
    // 4 workers with 20 keys each and the shared counter make 81 entries.
    EXPECT_EQ(get_cfg_list(nullptr, 0), kWorkers * kKeys + 1);
    EXPECT_EQ(get_cfg_int("shared", "counter"), kRounds - 1);  // every worker's last
    for (int w = 0; w < kWorkers; ++w) {
        const std::string section = "w" + std::to_string(w);
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(get_cfg_int(section.c_str(), ("k" + std::to_string(k)).c_str()),
                      kRounds - kKeys + k);
        EXPECT_EQ(get_sys_cfg_double(section.c_str(), "ratio"), (kRounds - 1) * 0.5);
    }
}

}  // namespace
