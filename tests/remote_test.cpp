// The remote commands, driven through the test remote-call library with all
// its entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfgsvc.h"
#include "remote_bridge.h"
#include "remote_support.h"
#include "telvo_client.h"

namespace {

using remote::P;
using remote::S;
using telvo::Bytes;
using telvo::Int;
using telvo::Push;
using telvo::Reply;
using telvo::Request;
using telvo::Result;
using telvo::Strings;
using telvo::Text;

// Calls the registered handlers through one shared client and compares what they push with what is
// expected, then looks at the stores and files through the host's exports. Sequential tests are
// written as tables of steps that build on each other. One fixture starts the library on an
// emptied folder for each test; the other keeps it stopped and fills the entry table by hand. The
// threaded tests gather their mismatches under a lock and report them after all threads are
// joined.
const auto* const kWorkDir = testing::AddGlobalTestEnvironment(new WorkFolder("remote_test"));

// The client is built on the first call, which the language makes safe between threads, and is
// shared by the tests of the program. That is why the fixtures clear its registrations before they
// start anything.
telvo::Client& Client() {
    static telvo::Client client;
    return client;
}

Reply Call(const char* command, const Request& request = {}) {
    return Client().Call(command, request);
}

// One call of a command and the reply it must give.
struct Step {
    const char* command;
    Request request;
    // What the handler pushes, in order. An operation that fails still counts as an answered call:
    // "get_cfgs" for an unknown key returns 0 from the handler and pushes CFG_ENOTFOUND as its
    // only item.
    std::vector<Push> pushes;
};

// Runs the steps in order; every handler must answer (result 0).
void RunSteps(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].command);
        Reply reply = Call(steps[i].command, steps[i].request);
        // A failed assertion leaves this function only: the remaining steps are skipped, but the
        // calling test goes on.
        ASSERT_TRUE(reply.registered);
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.pushes, steps[i].pushes);
    }
}

class Remote : public testing::Test {
  protected:
    // The order matters: the folder is emptied while the library is stopped, and the old
    // registrations are dropped before the start, so that those found afterwards come from this
    // start.
    void SetUp() override {
        ASSERT_TRUE(Client().Loaded()) << "libtelvo.so (test variant) not on LD_LIBRARY_PATH";
        remote::ClearWorkDir();
        Client().ClearRegistrations();
        cfg_init();
    }
    // Leaves the library stopped, which the next SetUp needs before it can empty the folder.
    void TearDown() override { cfg_deinit(); }
};

// One character more than the 31 that a section name may have in a request.
const std::string kA32(32, 'a');
// One character more than the 255 that a value may have in a request.
const std::string kA256(256, 'a');

TEST_F(Remote, RegistersTheElevenCommandsInOrderAtEveryStart) {
    auto first = Client().Registrations();
    EXPECT_EQ(Client().CommandNames(), telvo::kCommandOrder);
    // A set drops duplicates, so its size equals the number of commands only if no two share a
    // handler. A null handler would still count as one, hence the separate check for it.
    std::set<telvo::Handler> handlers;
    for (const auto& [name, handler] : first) handlers.insert(handler);
    EXPECT_EQ(handlers.size(), telvo::kCommandOrder.size());
    EXPECT_EQ(handlers.count(nullptr), 0u);

    // After the stop the entry table is empty: the commands end with it.
    cfg_deinit();
    // The client still knows the handlers after the stop, so the call gets through and the handler
    // itself must fail.
    Reply modify = Call("modify_cfg", P({Text("s"), Text("k"), Text("v")}));
    EXPECT_EQ(modify.result, CFG_ENOENTRY);
    EXPECT_TRUE(modify.pushes.empty());
    EXPECT_TRUE(Call("get_log_paths").pushes.empty());

    // Without this the second start's entries could not be told from the first's. The comparison
    // below covers names, handlers and their order.
    Client().ClearRegistrations();
    cfg_init();
    EXPECT_EQ(Client().Registrations(), first);
}

TEST_F(Remote, CommandsReplyWithTheResultsOfTheirOperations) {
    const std::string s31(31, 's');
    const std::string v255(255, 'v');
    const std::string t1024(1024, 't');
    RunSteps({
        {"modify_cfg", P({Text("net"), Text("port"), Text("80")}), {Result(0)}},
        {"get_cfgs", P({Text("net"), Text("port")}), {Result(0), Strings({"80"})}},
        {"get_cfgs", P({Text("net"), Text("host")}), {Result(CFG_ENOTFOUND)}},
        {"get_sys_cfgs", P({Text("net"), Text("port")}), {Result(CFG_ENOTFOUND)}},
        {"modify_sys_cfg", P({Text("net"), Text("port"), Text("81")}), {Result(0)}},
        {"get_sys_cfgs", P({Text("net"), Text("port")}), {Result(0), Strings({"81"})}},
        {"get_cfgs", P({Text("net"), Text("port")}), {Result(0), Strings({"80"})}},
        {"modify_cfg", P({Text(""), Text("k"), Text("v")}), {Result(CFG_EINVAL)}},
        {"modify_sys_cfg", P({Text("a/b"), Text("k"), Text("v")}), {Result(CFG_EINVAL)}},
        // The longest texts that fit their request buffers.
        {"modify_cfg", P({Text(s31), Text("k"), Text(v255)}), {Result(0)}},
        {"get_cfgs", P({Text(s31), Text("k")}), {Result(0), Strings({v255})}},
        {"modify_cfg", P({Text("net"), Text("port"), Text("")}), {Result(0)}},
        {"get_cfgs", P({Text("net"), Text("port")}), {Result(CFG_ENOTFOUND)}},
        {"set_log_path", P({Text("")}), {Result(CFG_EINVAL)}},
        {"set_log_path", P({Text("logs")}), {Result(0)}},
        {"get_log_paths", {}, {Result(0), Strings({"logs"})}},
        {"files_writes", P({Text("a"), Text("one\r\ntwo\n"), Int(0)}), {Result(0)}},
        {"files_writes", P({Text("a"), Text(t1024), Int(-1)}), {Result(0)}},
        {"files_read", P({Text("a"), Int(1)}), {Result(3), Strings({"two"})}},
        {"files_read", P({Text("a"), Int(-1)}), {Result(1024), Strings({t1024})}},
        {"files_read", P({Text("a"), Int(9)}), {Result(0)}},
        {"files_read", P({Text(std::string(128, 'n')), Int(0)}), {Result(CFG_EINVAL)}},
        {"files_writes", P({Text(""), Text("x"), Int(0)}), {Result(CFG_EINVAL)}},
        {"files_writes", P({Text("a"), Text(""), Int(0)}), {Result(CFG_EINVAL)}},
        {"files_get_list", {}, {Result(3), Bytes(std::string("a\0\0\0", 4))}},
        {"files_close", S({"zz"}), {Result(CFG_ENOTFOUND)}},
        {"files_close", S({"a"}), {Result(0)}},
        {"files_get_list", {}, {Result(0)}},
    });
    // The host sees what the remote calls did.
    EXPECT_EQ(get_cfg("net", "port"), nullptr);
    // Emptying the user store's port left the system store's alone.
    EXPECT_STREQ(get_sys_cfg("net", "port"), "81");
    EXPECT_STREQ(get_cfg(s31.c_str(), "k"), v255.c_str());
    EXPECT_STREQ(get_log_path(), "logs");
    EXPECT_EQ(ReadAll("logs/a"), OnDiskText("one\r\ntwo\n" + t1024));
}

TEST_F(Remote, GetCfgListPushesTheCountThenTheSortedPairs) {
    // An empty store pushes the count alone, with no empty pair after it.
    RunSteps({{"get_cfg_list", {}, {Result(0)}}});
    ASSERT_EQ(modify_cfg("b", "k2", "1"), 0);
    ASSERT_EQ(modify_cfg("a", "k1", "2"), 0);
    ASSERT_EQ(modify_cfg("b", "k1", "3"), 0);
    // The pairs were stored as b/k2, a/k1, b/k1 and come back ordered by section, then by key.
    // Their values are not part of the reply.
    RunSteps({{"get_cfg_list",
               {},
               {Result(3), Strings({"a", "k1"}), Strings({"b", "k1"}), Strings({"b", "k2"})}}});
}

TEST_F(Remote, GetLogPathsPushesTheDefaultFolder) {
    RunSteps({{"get_log_paths", {}, {Result(0), Strings({remote::DefaultLogFolder()})}}});
}

// A remote caller may move the log folder, or the user store's file, only
// below the working folder, as it is once links and ".." are resolved: by
// "set_log_path" or by the system store's settings of either. The host
// itself may move them anywhere.
TEST_F(Remote, PlacesSetRemotelyStayBelowTheWorkingFolder) {
    namespace fs = std::filesystem;
    const fs::path work = fs::current_path();
    // A sibling whose path begins with the whole text of the working folder's path, so a check
    // that merely compared leading characters would accept it.
    const fs::path outside = work.parent_path() / (work.filename().string() + "_outside");
    fs::create_directories(outside);
    const std::string inside = (work / "abs" / "logs").string();
    struct Case {
        std::string path;
        int result;
    };
    // The path counts as it resolves: "a/../b" is b and stays inside, while "logs/.." is the
    // working folder itself, which is refused because a place must lie below it. Backslashes
    // separate folders just as slashes do.
    std::vector<Case> cases = {
        {"logs", 0},
        {inside, 0},
        {"a/../b", 0},
        {"new\\deep", 0},
        {".", CFG_EINVAL},
        {work.string(), CFG_EINVAL},
        {"logs/..", CFG_EINVAL},
        {"..", CFG_EINVAL},
        {"../" + outside.filename().string(), CFG_EINVAL},
        {"..\\x", CFG_EINVAL},
        {"a/../../x", CFG_EINVAL},
        {outside.string(), CFG_EINVAL},
    };
    // Making links can be refused by the system, on Windows for want of a privilege. The link
    // cases are then left out instead of failing the test.
    std::error_code noLinks;
    fs::create_directory_symlink(outside, work / "out", noLinks);
    // The target does not exist, so the link cannot be resolved to a real folder. Making the
    // folders through it would create "missing".
    fs::create_directory_symlink(work / "missing", work / "nowhere", noLinks);
    if (!noLinks) {
        cases.push_back({"out", CFG_EINVAL});
        cases.push_back({"out/sub", CFG_EINVAL});
        cases.push_back({"nowhere/sub", CFG_EINVAL});  // a link to nowhere
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Both places are put back through the host's exports before each case, so that a refusal
        // can be recognised by the old values still standing.
        ASSERT_EQ(set_log_path("start"), 0);
        ASSERT_EQ(modify_sys_cfg("config", "path", "start.cfg"), 0);
        RunSteps({
            {"set_log_path", P({Text(c.path)}), {Result(c.result)}},
            {"modify_sys_cfg", P({Text("log"), Text("path"), Text(c.path)}), {Result(c.result)}},
            {"modify_sys_cfg", P({Text("config"), Text("path"), Text(c.path)}), {Result(c.result)}},
        });
        if (c.result != 0) {
            // Two of the three steps aim at the log folder, so this shows that neither the command
            // nor the setting moved it.
            EXPECT_STREQ(get_log_path(), "start");
            EXPECT_STREQ(get_sys_cfg("config", "path"), "start.cfg");
        }
    }
    // Other settings keep any value, and the two places can be removed.
    RunSteps({
        {"modify_sys_cfg", P({Text("backup"), Text("path"), Text(outside.string())}), {Result(0)}},
        {"modify_sys_cfg", P({Text("log"), Text("path"), Text("")}), {Result(0)}},
        {"modify_sys_cfg", P({Text("config"), Text("path"), Text("")}), {Result(0)}},
    });
    // Removing the setting also undid the "start" folder that the last case had set, which brings
    // back the default.
    EXPECT_EQ(get_log_path(), remote::DefaultLogFolder());
    // Checked before the host itself moves the log folder there, as that move may put something
    // into it.
    EXPECT_TRUE(fs::is_empty(outside)) << "a refused folder was made";
    EXPECT_FALSE(fs::exists(work / "missing"));
    EXPECT_EQ(set_log_path(outside.string().c_str()), 0);
    EXPECT_EQ(get_log_path(), outside.string());
    // This folder lies beside the working folder, where the clearing between tests does not reach.
    fs::remove_all(outside);
}

TEST_F(Remote, FilesCloseWithAnEmptyNameClosesEveryFile) {
    // Two files are opened, so that closing all of them differs from closing just one.
    ASSERT_EQ(files_writes("a", "1", 0), 0);
    ASSERT_EQ(files_writes("bc", "2", 0), 0);
    EXPECT_EQ(files_close(""), CFG_EINVAL);  // the export refuses what the command accepts
    RunSteps({{"files_close", S({""}), {Result(0)}}});
    EXPECT_EQ(files_get_list(nullptr), 0);
}

TEST_F(Remote, FilesReadOfAnEmptyOrUnopenableFile) {
    ASSERT_EQ(files_writes("plain", "x", 0), 0);
    RunSteps({
        {"files_read", P({Text("empty"), Int(0)}), {Result(0)}},
        // The folder part of the name is a regular file.
        {"files_read", P({Text("plain\\x"), Int(0)}), {Result(CFG_EOPEN)}},
    });
    // Reading "empty" opened it and put it on the list, while the name that could not be opened
    // left no entry. The names come sorted, although plain was opened first: 6 bytes for each with
    // its NUL and one closing NUL make 13.
    EXPECT_EQ(remote::OpenFiles(), std::string("empty\0plain\0\0", 13));
}

TEST_F(Remote, FilesGetListPushesTheSizeThenThePackedNames) {
    RunSteps({{"files_get_list", {}, {Result(0)}}});
    ASSERT_EQ(files_writes("a", "1", 0), 0);
    ASSERT_EQ(files_writes("bc", "2", 0), 0);
    // The size is 2 bytes for "a", 3 for "bc" and 1 for the closing NUL, 6 in all. The pushed
    // block has one more NUL that the size does not count.
    RunSteps({{"files_get_list", {}, {Result(6), Bytes(std::string("a\0bc\0\0\0", 7))}}});
}

// Valid requests whose pop fails: nothing may be performed or pushed.
TEST_F(Remote, AFailingPopPerformsNothing) {
    ASSERT_EQ(files_writes("keep", "k\n", 0), 0);
    struct Case {
        const char* command;
        Request request;
    } cases[] = {
        {"modify_cfg", P({Text("s"), Text("k"), Text("v")})},
        {"get_cfgs", P({Text("s"), Text("k")})},
        {"modify_sys_cfg", P({Text("s"), Text("k"), Text("v")})},
        {"get_sys_cfgs", P({Text("s"), Text("k")})},
        {"set_log_path", P({Text("moved")})},
        {"files_writes", P({Text("new"), Text("x"), Int(0)})},
        {"files_writes", P({Text("keep"), Text("more"), Int(0)})},
        {"files_read", P({Text("other"), Int(0)})},
        {"files_close", S({"keep"})},
        {"files_close", S({""})},
    };
    // Each case gets its own failure value, from 42 for the first to 51 for the last, so a match
    // proves that the handler hands on what the pop returned and not a fixed code.
    int failure = 41;
    for (Case& c : cases) {
        SCOPED_TRACE(c.command);
        c.request.failPop = true;
        c.request.failValue = ++failure;
        Reply reply = Call(c.command, c.request);
        EXPECT_EQ(reply.result, failure);
        EXPECT_TRUE(reply.pushes.empty());
    }
    EXPECT_EQ(get_cfg_list(nullptr, 0), 0);
    EXPECT_EQ(get_sys_cfg("s", "k"), nullptr);
    EXPECT_EQ(get_log_path(), remote::DefaultLogFolder());
    EXPECT_FALSE(std::filesystem::exists("moved"));
    // "new" and "other" would be listed here if the write or the read had opened them.
    EXPECT_EQ(remote::OpenFiles(), std::string("keep\0\0", 6));
    // The file is closed before it is read back. It must hold the first line alone, without the
    // "more" of the refused write.
    ASSERT_EQ(files_close("keep"), 0);
    EXPECT_EQ(ReadAll("log/keep"), OnDiskText("k\n"));
}

// Texts that reach their buffer's end without a terminator: refused with
// -1000, nothing performed. Values stored under the names that an unbounded
// read might produce make an overread visible as a success.
TEST_F(Remote, UnterminatedTextsAreRefused) {
    ASSERT_EQ(modify_cfg(kA32.c_str(), "k", "found"), 0);
    ASSERT_EQ(modify_cfg("s", kA32.c_str(), "found"), 0);
    ASSERT_EQ(modify_sys_cfg(kA32.c_str(), "k", "found"), 0);
    ASSERT_EQ(modify_sys_cfg("s", kA32.c_str(), "found"), 0);
    ASSERT_EQ(files_writes("keep", "k", 0), 0);
    // One character more than the 1024 that "files_writes" accepts.
    const std::string x1025(1025, 'x');
    Request rawClose = S({kA256});
    // The name to close travels as a text and not as a parameter, so this request needs a flag of
    // its own to arrive unterminated.
    rawClose.rawTexts = true;
    std::vector<Step> steps;
    for (const char* command : {"modify_cfg", "modify_sys_cfg"}) {
        // Only one field is too long in each request, so a missing check cannot hide behind the
        // refusal of another field.
        steps.push_back({command, P({Text(kA256), Text("k"), Text("v")}), {Result(CFG_EINVAL)}});
        steps.push_back({command, P({Text("s"), Text(kA256), Text("v")}), {Result(CFG_EINVAL)}});
        steps.push_back({command, P({Text("s"), Text("k"), Text(kA256)}), {Result(CFG_EINVAL)}});
    }
    for (const char* command : {"get_cfgs", "get_sys_cfgs"}) {
        // For the reading commands 32 characters are enough, and they match the names stored
        // above: a name taken whole would find its value and push "found".
        steps.push_back({command, P({Text(kA32), Text("k")}), {Result(CFG_EINVAL)}});
        steps.push_back({command, P({Text("s"), Text(kA32)}), {Result(CFG_EINVAL)}});
    }
    steps.push_back({"set_log_path", P({Text(kA256)}), {Result(CFG_EINVAL)}});
    steps.push_back({"files_writes", P({Text(kA256), Text("x"), Int(0)}), {Result(CFG_EINVAL)}});
    steps.push_back({"files_writes", P({Text("t"), Text(x1025), Int(0)}), {Result(CFG_EINVAL)}});
    steps.push_back({"files_read", P({Text(kA256), Int(0)}), {Result(CFG_EINVAL)}});
    steps.push_back({"files_close", rawClose, {Result(CFG_EINVAL)}});
    RunSteps(steps);

    // The two pairs stored at the beginning, and none added by the refused commands.
    EXPECT_EQ(get_cfg_list(nullptr, 0), 2);
    EXPECT_EQ(get_sys_cfg("s", "k"), nullptr);
    EXPECT_EQ(get_log_path(), remote::DefaultLogFolder());
    EXPECT_EQ(remote::OpenFiles(), std::string("keep\0\0", 6));
    // The text was too long but its file name was valid, so a file here would mean that the name
    // was acted on before the text was checked.
    EXPECT_FALSE(std::filesystem::exists("log/t"));
}

// With the flag clear but the entry table filled (as only a test can have
// it), the commands that test the flag answer -996 and the counts are 0.
class RemoteStopped : public testing::Test {
  protected:
    // The stop clears the flag and also empties the entry table, so the table has to be filled
    // after it. Registering comes last because it needs the table's entry for that.
    void SetUp() override {
        ASSERT_TRUE(Client().Loaded());
        cfg_deinit();
        Client().ClearRegistrations();
        LoadRemoteCall();
        RegisterRemoteCommands();
    }
    void TearDown() override { UnloadRemoteCall(); }

    // Built anew for each run, since the test goes through the same steps twice. A stopped library
    // still gives handler result 0 and pushes CFG_ENOINIT. "get_log_paths" does not look at the
    // flag and answers as usual, and the two list commands report 0 entries.
    static std::vector<Step> Steps() {
        return {
            {"modify_cfg", P({Text("s"), Text("k"), Text("v")}), {Result(CFG_ENOINIT)}},
            {"get_cfgs", P({Text("s"), Text("k")}), {Result(CFG_ENOINIT)}},
            {"modify_sys_cfg", P({Text("s"), Text("k"), Text("v")}), {Result(CFG_ENOINIT)}},
            {"get_sys_cfgs", P({Text("s"), Text("k")}), {Result(CFG_ENOINIT)}},
            {"set_log_path", P({Text("stopped_logs")}), {Result(CFG_ENOINIT)}},
            {"get_log_paths", {}, {Result(0), Strings({remote::DefaultLogFolder()})}},
            {"get_cfg_list", {}, {Result(0)}},
            {"files_writes", P({Text("a"), Text("x"), Int(0)}), {Result(CFG_ENOINIT)}},
            {"files_read", P({Text("a"), Int(0)}), {Result(CFG_ENOINIT)}},
            {"files_close", S({"a"}), {Result(CFG_ENOINIT)}},
            {"files_close", S({""}), {Result(CFG_ENOINIT)}},
            {"files_get_list", {}, {Result(0)}},
            // A request is refused before the flag is looked at.
            {"get_cfgs", P({Text(kA32), Text("k")}), {Result(CFG_EINVAL)}},
        };
    }
};

TEST_F(RemoteStopped, BeforeTheFirstStartAndAfterAStop) {
    EXPECT_EQ(Client().CommandNames(), telvo::kCommandOrder);
    RunSteps(Steps());
    // The table is emptied so that the start below begins as it would in a host, and fills it by
    // itself.
    UnloadRemoteCall();

    cfg_init();
    ASSERT_EQ(files_writes("a", "x", 0), 0);
    cfg_deinit();
    // Only the table is filled again after the stop. The client still has the handlers, so
    // registering them a second time is not needed.
    LoadRemoteCall();
    RunSteps(Steps());
    EXPECT_FALSE(std::filesystem::exists("stopped_logs"));
}

// ---- Several threads at once ----

// Collects the first mismatch of each thread for one report.
class Mismatches {
  public:
    // A reply is good only if the handler returned 0 and the pushes match in content and order.
    // The comparison touches nothing shared, so the lock is taken for a mismatch alone and good
    // replies do not make the threads wait for each other.
    void Check(const std::string& what, const Reply& reply, const std::vector<Push>& expected) {
        if (reply.result == 0 && reply.pushes == expected) return;
        std::lock_guard<std::mutex> hold(mutex_);
        // The limit of eight holds for all threads together and keeps the report short when one
        // fault shows up in every round.
        if (seen_.size() < 8)
            seen_.push_back(what + " gave result " + std::to_string(reply.result) + " and " +
                            testing::PrintToString(reply.pushes));
    }
    void Fail(const std::string& what, const Reply& reply) {
        Note(what + " gave result " + std::to_string(reply.result) + " and " +
             testing::PrintToString(reply.pushes));
    }
    // Serves the host thread too, whose exports return a plain code and no reply.
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (seen_.size() < 8) seen_.push_back(what);
    }
    // Returns a copy made under the lock, so the caller can read it without holding anything.
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The integer of a pushed result, or -1 when the push is not one.
int32_t Count(const Push& push) {
    // The size is checked before the copy below, which reads exactly four bytes.
    if (push.kind != Push::Params || push.values.size() != 1 || push.values[0].size() != 4)
        return -1;
    int32_t value;
    // Copied bytewise, because the string's data need not be aligned for an integer.
    memcpy(&value, push.values[0].data(), 4);
    return value;
}

// A line that only grows, read whole: a write between the size query and
// the read makes it longer than the reader's buffer.
void CheckGrowingLine(Mismatches& mismatches, const Reply& reply) {
    int32_t count = reply.pushes.empty() ? -1 : Count(reply.pushes[0]);
    if (count < 0) return mismatches.Fail("files_read grow", reply);
    // The length cannot be known in advance, so the reply is held against its own count: a count
    // of 16 needs exactly one text of sixteen x, and a count of 0 no text at all. A cut or
    // overlong line fails either way.
    std::vector<Push> expected = {Result(count)};
    if (count > 0) expected.push_back(Strings({std::string(static_cast<size_t>(count), 'x')}));
    mismatches.Check("files_read grow", reply, expected);
}

TEST_F(Remote, HandlersRunBesideEachOtherAndTheHost) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    Mismatches mismatches;
    std::atomic<bool> hostDone{false};

    auto worker = [&](int t) {
        // Each thread has its own section and file, which is why it can expect exact values while
        // the others write.
        const std::string section = "thread" + std::to_string(t);
        const std::string file = "file" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
            // Seven keys used in turn mean that most rounds overwrite an old value: round 7 writes
            // k0 again.
            const std::string key = "k" + std::to_string(i % 7);
            const std::string value = std::to_string(i);
            mismatches.Check("modify_cfg",
                             Call("modify_cfg", P({Text(section), Text(key), Text(value)})),
                             {Result(0)});
            mismatches.Check("get_cfgs", Call("get_cfgs", P({Text(section), Text(key)})),
                             {Result(0), Strings({value})});
            mismatches.Check("modify_sys_cfg",
                             Call("modify_sys_cfg", P({Text(section), Text("k"), Text(value)})),
                             {Result(0)});
            mismatches.Check("get_sys_cfgs", Call("get_sys_cfgs", P({Text(section), Text("k")})),
                             {Result(0), Strings({value})});
            const std::string line = "line " + value;
            int lineNumber = i % 25;
            mismatches.Check("files_writes",
                             Call("files_writes", P({Text(file), Text(line + "\n"), Int(0)})),
                             {Result(0)});
            mismatches.Check("files_read", Call("files_read", P({Text(file), Int(lineNumber)})),
                             {Result(static_cast<int32_t>(line.size())), Strings({line})});
            // The file is closed before it is removed, so that the next write opens a new one and
            // the line numbers start at 0 again.
            if (lineNumber == 24) {
                mismatches.Check("files_close", Call("files_close", S({file})), {Result(0)});
                std::error_code ignored;
                std::filesystem::remove("log/" + file, ignored);
            }
            // Thread 0 is the only writer. Its text has no line end, so the file stays a single
            // line, which reaches 150 times 8, or 1200, characters while the other three read it.
            if (t == 0)
                mismatches.Check("files_writes grow",
                                 Call("files_writes", P({Text("grow"), Text("xxxxxxxx"), Int(0)})),
                                 {Result(0)});
            else
                CheckGrowingLine(mismatches, Call("files_read", P({Text("grow"), Int(0)})));

            // The sizes change under the other threads; only the layout is known.
            Reply list = Call("get_cfg_list");
            // Fewer pairs than the count are accepted, more are not.
            if (list.result != 0 || list.pushes.empty() ||
                list.pushes.size() - 1 > static_cast<size_t>(Count(list.pushes[0])))
                mismatches.Fail("get_cfg_list", list);
            Reply files = Call("files_get_list");
            // With a size above 0 there must be one block of that size plus one byte, such as 7
            // bytes for a size of 6. With 0 there must be no block.
            if (files.result != 0 || files.pushes.empty() ||
                (Count(files.pushes[0]) > 0
                     ? files.pushes.size() != 2 || files.pushes[1].values.size() != 1 ||
                           files.pushes[1].values[0].size() !=
                               static_cast<size_t>(Count(files.pushes[0])) + 1
                     : files.pushes.size() != 1))
                mismatches.Fail("files_get_list", files);
            mismatches.Check("get_log_paths", Call("get_log_paths"),
                             {Result(0), Strings({remote::DefaultLogFolder()})});
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    std::thread host([&] {
        // Room for 64 pairs is ample: four threads with seven keys each and the host's own pair
        // make 29.
        std::vector<char> items(64 * CFG_LIST_ITEM_SIZE);
        char line[64];
        for (int i = 0; !hostDone.load(); ++i) {
            if (modify_cfg("host", "k", std::to_string(i).c_str()) != 0)
                mismatches.Note("modify_cfg");
            get_cfg_list(items.data(), 64);
            if (files_write("host", "%d\n", i) != 0) mismatches.Note("files_write");
            if (files_read("host", line, -1) < 0) mismatches.Note("files_read");
            // Saves on passes 0, 16, 32 and so on, so that writing the store out also overlaps
            // with the commands.
            if (i % 16 == 0) save_cfg_file();
        }
    });
    // The workers are joined before the flag is set, so the host keeps calling for as long as they
    // run. The host is joined before the mismatches and the other locals it refers to go away.
    for (std::thread& thread : threads) thread.join();
    hostDone = true;
    host.join();
    EXPECT_EQ(mismatches.Seen(), std::vector<std::string>{});
}

// The log folder pushed whole while the host moves it between two texts.
TEST_F(Remote, LogPathsStayWholeWhileTheFolderChanges) {
    // The two texts differ in length, 6 and 12 characters, so a reply mixed from both would match
    // neither.
    const std::string first = "logs_a";
    const std::string second = "log_folder_b";
    // Set before the readers start; otherwise their first replies could hold the default folder
    // and be counted as mismatches.
    ASSERT_EQ(set_log_path(first.c_str()), 0);
    Mismatches mismatches;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 400; ++i) {
                Reply reply = Call("get_log_paths");
                // Either folder is right, since the move may fall before or after the call.
                if (reply.pushes != std::vector<Push>{Result(0), Strings({first})} &&
                    reply.pushes != std::vector<Push>{Result(0), Strings({second})})
                    mismatches.Fail("get_log_paths", reply);
            }
        });
    std::thread host([&] {
        // Even passes set the second folder and odd ones the first, so each call really changes
        // it.
        for (int i = 0; !done.load(); ++i)
            if (set_log_path((i % 2 ? first : second).c_str()) != 0)
                mismatches.Note("set_log_path");
    });
    for (std::thread& reader : readers) reader.join();
    // Set only after the readers have finished, so that the folder keeps moving through all of
    // their 400 calls.
    done = true;
    host.join();
    EXPECT_EQ(mismatches.Seen(), std::vector<std::string>{});
}

}  // namespace
