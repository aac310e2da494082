// cfgtool serve as one host per folder and address, that keeps its socket
// in place and never reports a failed save as done.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cfgsvc.h"
#include "remote_client.h"
#include "remote_e2e_support.h"
#include "telvo/telvo_wire.h"

namespace {

using e2e::fs::path;
using telvo::RequestWriter;

// Each test starts real host processes on folders below one temporary directory and judges them
// from outside: by the reply to a request, the exit status and what they wrote to their output
// files. A host is a local of its test, so it is gone before temp_, a member of the fixture, is
// destroyed.
class Serve : public testing::Test {
  protected:
    // Without a temporary directory, Folder would make its folders relative to the working
    // directory, so the test stops here.
    void SetUp() override { ASSERT_FALSE(temp_.Path().empty()); }
    path Folder(const std::string& name) const {
        path folder = temp_.Path() / name;
        // An existing folder is no error, so a second Folder("first") gives the same path again.
        // The test with two hosts relies on this.
        e2e::fs::create_directories(folder);
        return folder;
    }
    // A request answered by the host at url, with the result it pushed.
    static int32_t Send(const std::string& url, const std::string& request) {
        remote::Client client;
        std::string error;
        if (!client.Open(url, 2000, error)) return INT32_MIN;
        remote::Exchange exchange = client.Send(request);
        // INT32_MIN covers every way of getting no result: no connection, no answer, no push, or a
        // first push that is not exactly one value of four bytes.
        int32_t result = INT32_MIN;
        if (exchange.outcome == remote::Outcome::Answered && !exchange.reply.pushes.empty() &&
            exchange.reply.pushes[0].values.size() == 1 &&
            exchange.reply.pushes[0].values[0].size() == 4)
            memcpy(&result, exchange.reply.pushes[0].values[0].data(), 4);
        return result;
    }
    // Whether the host at url answers within 5 s.
    static bool Answers(const std::string& url) {
        auto deadline = e2e::Clock::now() + std::chrono::seconds(5);
        // The deadline is looked at only after a failed try, so at least one request is sent. A
        // reply with a result other than 0 counts as no answer.
        while (Send(url, RequestWriter("get_log_paths").Bytes()) != 0) {
            if (e2e::Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    e2e::TempDir temp_{"cfgsvc-serve"};
};

TEST_F(Serve, ASecondHostOfTheFolderOrTheAddressStopsAndSaysWhy) {
    e2e::Host first(Folder("first"), {"--save-every", "60"});
    ASSERT_TRUE(first.WaitUntilUp()) << first.Output();
    // Another program listening on a loopback port.
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The port is still 0 here, so the system picks a free one. getsockname then reads it back for
    // the third case's URL.
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(other, 8), 0);
    ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&at), &size), 0);
    struct Case {
        const char* what;
        path folder;
        std::string url;  // TELVO_URL of the second host
        const char* says;
    };
    const Case cases[] = {
        // Another address: only the lock keeps it off the first one's stores.
        {"the same folder", Folder("first"), "ipc://" + (temp_.Path() / "other.sock").string(),
         "another host serves this folder"},
        {"the same address", Folder("second"), first.Url(), "is taken"},
        {"a port another program listens on", Folder("third"),
         "tcp://127.0.0.1:" + std::to_string(ntohs(at.sin_port)), "is taken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        path out = temp_.Path() / "second.out";
        path err = temp_.Path() / "second.err";
        e2e::Child second({e2e::CfgtoolPath(), "serve", "--dir", c.folder.string()}, out, err,
                          {"TELVO_URL=" + c.url, "TELVO_PLAIN_LOOPBACK=1"});
        // No status after 10 s means that the second host started serving instead of stopping.
        std::optional<int> status = second.Wait(std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value()) << "the second host ran on\n" << ReadAll(err);
        EXPECT_EQ(*status, 1);
        EXPECT_NE(ReadAll(err).find(c.says), std::string::npos) << ReadAll(err);
        // Asked after each case, since a refused host must not take away the socket of the one
        // that runs.
        EXPECT_TRUE(Answers(first.Url())) << "the first host no longer answers";
    }
    close(other);
    EXPECT_EQ(first.Stop(), 0) << first.Output();
}

TEST_F(Serve, ADeletedSocketIsMadeAgainWithinFiveSeconds) {
    path folder = Folder("host");
    e2e::Host host(folder, {"--save-every", "60"});
    ASSERT_TRUE(host.WaitUntilUp()) << host.Output();
    path socket = folder / "data" / "telvo.sock";
    // remove gives true only if the file was there, so this also proves that the path is the
    // host's socket.
    ASSERT_TRUE(e2e::fs::remove(socket));
    auto deadline = e2e::Clock::now() + std::chrono::seconds(5);
    while (!e2e::fs::exists(socket) && e2e::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(e2e::fs::exists(socket)) << host.Output();
    EXPECT_TRUE(Answers(host.Url()));
    EXPECT_EQ(host.Stop(), 0) << host.Output();
}

// The host inherits a file size limit that its store's file outgrows.
TEST_F(Serve, ASaveThatFailsAtTheStopIsReportedWithTheSettingsNotSaved) {
    path folder = Folder("host");
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limit = before;
    // Only the soft limit is lowered. The hard one stays, so the test can raise its own limit
    // again once the host has started with the low one.
    limit.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    e2e::Host host(folder, {"--save-every", "0"});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_TRUE(host.WaitUntilUp()) << host.Output();

    // The values alone take 200 * 60 = 12000 bytes, more than the 8192 that a file may hold.
    constexpr int kSettings = 200;
    for (int i = 0; i < kSettings; ++i) {
        std::string key = "k" + std::to_string(i);
        ASSERT_EQ(Send(host.Url(), RequestWriter("modify_cfg")
                                       .TextParam("load")
                                       .TextParam(key)
                                       .TextParam(std::string(60, 'v'))
                                       .Bytes()),
                  0);
    }
    auto stopped = e2e::Clock::now();
    std::optional<int> status = host.Stop(SIGTERM);
    auto took = e2e::Clock::now() - stopped;
    ASSERT_TRUE(status.has_value()) << host.Output();
    // Status 3 sets a failed last save apart from a clean stop (0) and a refused start (1).
    EXPECT_EQ(*status, 3) << host.Output();
    EXPECT_GE(took, std::chrono::seconds(5)) << "it did not keep trying";
    EXPECT_LT(took, std::chrono::seconds(10));
    std::string said = ReadAll(host.Err());
    EXPECT_NE(said.find("200 settings of data\\config.dat not saved"), std::string::npos) << said;
    // The first and the last key set are both looked for, so a list cut short would show.
    EXPECT_NE(said.find("  load/k0\n"), std::string::npos) << said;
    EXPECT_NE(said.find("  load/k199\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("saved and stopped"), std::string::npos) << said;
}

}  // namespace
