// A remote-call library without telvo_push_param and telvo_pop_string: the
// commands still perform and push their texts, only the result codes are
// dropped; "files_close", which pops a text, fails with -992.
#include <gtest/gtest.h>

#include <string>

#include "cfgsvc.h"
#include "remote_support.h"
#include "telvo_client.h"

namespace {

using remote::P;
using remote::S;
using telvo::Int;
using telvo::Push;
using telvo::Strings;
using telvo::Text;

// Runs one table of commands in order against a library that lacks two entry points, then checks
// through the exports that the work was done all the same. Each step carries its own handler
// result, because a missing push is passed over in silence while a missing pop makes the handler
// fail. The steps share one store and one open file, so later ones read what earlier ones wrote.
const auto* const kWorkDir =
    testing::AddGlobalTestEnvironment(new WorkFolder("remote_partial_test"));

TEST(RemotePartialLibrary, MissingPushesAreDroppedAndMissingPopsFail) {
    telvo::Client client;
    ASSERT_TRUE(client.Loaded());
    ASSERT_EQ(client.Entry("telvo_push_param"), nullptr);
    ASSERT_EQ(client.Entry("telvo_pop_string"), nullptr);
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(files_writes("a", "first\n", 0), 0);

    // An empty push list does not mean that nothing was done: "files_get_list" has a file to
    // report, but its size and its packed names are both dropped here.
    struct Step {
        const char* command;
        telvo::Request request;
        int result;
        std::vector<Push> pushes;
    } steps[] = {
        {"modify_cfg", P({Text("s"), Text("k"), Text("v")}), 0, {}},
        {"get_cfgs", P({Text("s"), Text("k")}), 0, {Strings({"v"})}},
        {"get_cfg_list", {}, 0, {Strings({"s", "k"})}},
        {"files_writes", P({Text("a"), Text("second\n"), Int(0)}), 0, {}},
        {"files_read", P({Text("a"), Int(1)}), 0, {Strings({"second"})}},
        {"files_get_list", {}, 0, {}},
        {"get_log_paths", {}, 0, {Strings({remote::DefaultLogFolder()})}},
        {"files_close", S({"a"}), CFG_ENOENTRY, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        telvo::Reply reply = client.Call(step.command, step.request);
        EXPECT_EQ(reply.result, step.result);
        EXPECT_EQ(reply.pushes, step.pushes);
    }
    EXPECT_STREQ(get_cfg("s", "k"), "v");
    // The failed "files_close" left the file open, so its content is read only after the stop.
    EXPECT_EQ(remote::OpenFiles(), std::string("a\0\0", 3));
    cfg_deinit();
    EXPECT_EQ(ReadAll("log/a"), OnDiskText("first\nsecond\n"));
}

}  // namespace
