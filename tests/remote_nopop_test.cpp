// A remote-call library without telvo_pop_param: every command that takes
// parameters fails with -992 and does nothing; the others still answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cfgsvc.h"
#include "remote_support.h"
#include "telvo_client.h"

namespace {

using remote::P;
using remote::S;
using telvo::Bytes;
using telvo::Int;
using telvo::Push;
using telvo::Result;
using telvo::Strings;
using telvo::Text;

// Starts the library once and drives it with two tables of commands, the first holding those whose
// parameters cannot be popped and the second those that need none. A stored value and an open
// file, made through the exports beforehand, serve both halves. The second table expects exactly
// that one pair and that one file, so it also confirms that the refused commands left no trace.
const auto* const kWorkDir = testing::AddGlobalTestEnvironment(new WorkFolder("remote_nopop_test"));

TEST(RemoteWithoutPopParam, ParameterCommandsFailAndTheOthersAnswer) {
    telvo::Client client;
    ASSERT_TRUE(client.Loaded());
    ASSERT_EQ(client.Entry("telvo_pop_param"), nullptr);
    ASSERT_EQ(cfg_init(), 0);
    EXPECT_EQ(client.CommandNames(), telvo::kCommandOrder);
    ASSERT_EQ(modify_cfg("s", "k", "v"), 0);
    ASSERT_EQ(files_writes("a", "1", 0), 0);

    struct Case {
        const char* command;
        telvo::Request request;
    } popping[] = {
        {"modify_cfg", P({Text("n"), Text("k"), Text("v")})},
        {"get_cfgs", P({Text("s"), Text("k")})},
        {"modify_sys_cfg", P({Text("n"), Text("k"), Text("v")})},
        {"get_sys_cfgs", P({Text("s"), Text("k")})},
        {"set_log_path", P({Text("moved")})},
        {"files_writes", P({Text("b"), Text("x"), Int(0)})},
        {"files_read", P({Text("c"), Int(0)})},
    };
    // Each request is well formed, so the missing entry point is the only reason left for the
    // refusal. Not even a result code is pushed.
    for (const Case& c : popping) {
        SCOPED_TRACE(c.command);
        telvo::Reply reply = client.Call(c.command, c.request);
        EXPECT_EQ(reply.result, CFG_ENOENTRY);
        EXPECT_TRUE(reply.pushes.empty());
    }
    // The one pair is s/k from the setup. A "modify_cfg" that had run would have added n/k and
    // made it 2.
    EXPECT_EQ(get_cfg_list(nullptr, 0), 1);
    EXPECT_EQ(get_sys_cfg("n", "k"), nullptr);
    EXPECT_FALSE(std::filesystem::exists("moved"));
    EXPECT_EQ(remote::OpenFiles(), std::string("a\0\0", 3));

    struct Answer {
        const char* command;
        telvo::Request request;
        std::vector<Push> pushes;
    } answering[] = {
        {"get_log_paths", {}, {Result(0), Strings({remote::DefaultLogFolder()})}},
        {"get_cfg_list", {}, {Result(1), Strings({"s", "k"})}},
        {"files_get_list", {}, {Result(3), Bytes(std::string("a\0\0\0", 4))}},
        {"files_close", S({"a"}), {Result(0)}},  // pops a text, not parameters
    };
    // The order counts: "files_get_list" expects a to be open still, and "files_close" then takes
    // it off the list.
    for (const Answer& a : answering) {
        SCOPED_TRACE(a.command);
        telvo::Reply reply = client.Call(a.command, a.request);
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.pushes, a.pushes);
    }
    EXPECT_EQ(files_get_list(nullptr), 0);
    cfg_deinit();
}

}  // namespace
