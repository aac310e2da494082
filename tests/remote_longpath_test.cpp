// "get_log_paths" pushes the log folder whole, however long. Stored values
// stop at 255 characters, so the long folder is the default one: the test
// enters a working folder long enough that the default, formed from it on
// first use, is longer than that.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cfgsvc.h"
#include "remote_support.h"
#include "telvo_client.h"

namespace {

namespace fs = std::filesystem;

// The length of the working folder. On Windows the support layer's ANSI
// calls take no path of MAX_PATH (260) characters or more: the folder is long
// enough for its "\log" to pass 255 characters, and short enough for the
// library's "\data" and "\log" below it to be made and removed again.
// Elsewhere it is longer than any of the library's 256-byte path buffers.
#if defined(_WIN32)
constexpr size_t kWorkPathLength = 254;
#else
constexpr size_t kWorkPathLength = 320;
#endif

const auto* const kWorkDir =
    testing::AddGlobalTestEnvironment(new WorkFolder("remote_longpath_test"));

// Nests folders below the working folder until its path has length or
// length - 1 characters (a part needs one for its separator), and enters it.
void EnterFolderOfLength(size_t length) {
    fs::path work = fs::current_path();
    while (work.string().size() + 1 < length)
        work /= std::string(std::min<size_t>(length - work.string().size() - 1, 200), 'd');
    fs::create_directories(work);
    fs::current_path(work);
}

TEST(RemoteLongLogFolder, GetLogPathsPushesTheWholeFolder) {
    telvo::Client client;
    ASSERT_TRUE(client.Loaded());
    ASSERT_NO_THROW(EnterFolderOfLength(kWorkPathLength));
    const std::string folder = remote::DefaultLogFolder();
    ASSERT_GE(folder.size(), kWorkPathLength + 3) << folder;
    ASSERT_EQ(cfg_init(), 0);
    telvo::Reply reply = client.Call("get_log_paths", {});
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.pushes, (std::vector<telvo::Push>{telvo::Result(0), telvo::Strings({folder})}));
    EXPECT_EQ(get_log_path(), folder);
    cfg_deinit();
}

}  // namespace
