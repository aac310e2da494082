// "get_log_paths" pushes the log folder whole, however long. Stored values
// stop at 255 characters, so the long folder is the default one: the test
// program works in a folder whose path is longer than that, set before the
// default is first formed.
#include <gtest/gtest.h>

#include <string>

#include "cfgsvc.h"
#include "remote_support.h"
#include "telvo_client.h"

namespace {

const auto* const kWorkDir = testing::AddGlobalTestEnvironment(
    new WorkFolder("remote_longpath_test", {std::string(200, 'd'), std::string(100, 'e')}));

TEST(RemoteLongLogFolder, GetLogPathsPushesTheWholeFolder) {
    telvo::Client client;
    ASSERT_TRUE(client.Loaded());
    const std::string folder = remote::DefaultLogFolder();
    ASSERT_GT(folder.size(), 300u);
    ASSERT_EQ(cfg_init(), 0);
    telvo::Reply reply = client.Call("get_log_paths", {});
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.pushes, (std::vector<telvo::Push>{telvo::Result(0), telvo::Strings({folder})}));
    EXPECT_EQ(get_log_path(), folder);
    cfg_deinit();
}

}  // namespace
