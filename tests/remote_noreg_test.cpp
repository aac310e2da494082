// A remote-call library without proxy_regist_fun: no command is registered,
// and the library works as without remote commands.
#include <gtest/gtest.h>

#include "cfgsvc.h"
#include "remote_support.h"
#include "telvo_client.h"

namespace {

// Runs two full start and stop rounds through the exports alone, and checks that neither start
// registers a command. The working folder is kept between the rounds, so the second one continues
// with the files of the first.
const auto* const kWorkDir = testing::AddGlobalTestEnvironment(new WorkFolder("remote_noreg_test"));

TEST(RemoteWithoutRegistration, RegistersNothingAndTheLibraryWorks) {
    telvo::Client client;
    ASSERT_TRUE(client.Loaded());
    ASSERT_EQ(client.Entry("proxy_regist_fun"), nullptr);
    ASSERT_NE(client.Entry("telvo_pop_param"), nullptr);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(cfg_init(), 0);
        EXPECT_EQ(client.Registrations().size(), 0u);
        EXPECT_EQ(cfg_load(nullptr), 0);
        EXPECT_EQ(modify_cfg("net", "port", std::to_string(80 + round).c_str()), 0);
        EXPECT_STREQ(get_cfg("net", "port"), std::to_string(80 + round).c_str());
        EXPECT_EQ(files_writes("a", "line\n", 0), 0);
        char line[16] = {};
        EXPECT_EQ(files_read("a", line, round), 4);
        EXPECT_STREQ(line, "line");
        EXPECT_EQ(save_cfg_file(), 0);
        EXPECT_EQ(cfg_deinit(), 0);
    }
    // Round 1 replaced the port 80 of round 0, so one entry remains.
    EXPECT_EQ(ReadAll("data/config.dat"), "[net]\nport = 81\n\n");
}

}  // namespace
