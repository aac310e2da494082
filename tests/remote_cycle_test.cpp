// cfg_init and cfg_deinit, again and again, with the real libtelvo.so: each
// cfg_init listens and serves, each cfg_deinit unloads the library and
// leaves no thread and no mapping of it behind. This program is the host;
// its requests come from "cfgtool remote". It does not link ZeroMQ itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cfgsvc.h"
#include "remote_e2e_support.h"

namespace {

namespace fs = e2e::fs;

int ThreadCount() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
    return n;
}

// The thread sanitizer keeps a library mapped once it has suppressed a
// report in it (ZeroMQ's, tests/tsan_zmq.supp), and libtelvo.so with it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnloadsSeen = false;
#else
constexpr bool kUnloadsSeen = true;
#endif

bool Mapped(const std::string& library) {
    return ReadAll("/proc/self/maps").find("/" + library) != std::string::npos;
}

class RemoteCycles : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_ = new e2e::TempDir("cfgsvc-remote-cycles");
        fs::create_directory(temp_->Path() / "host");
        ASSERT_EQ(chdir((temp_->Path() / "host").c_str()), 0);
    }
    static void TearDownTestSuite() {
        cfg_deinit();
        chdir("/");
        delete temp_;
    }

    // One cycle: start, one request from another process, its effect, stop.
    void Cycle(int n) {
        ASSERT_EQ(cfg_init(), 0);
        ASSERT_EQ(cfg_load(nullptr), 0);
        ASSERT_TRUE(Mapped("libtelvo.so"));
        e2e::Run run = e2e::RunCfgtool(temp_->Path(), {"remote", "--timeout", "10000", "modify_cfg",
                                                       "cycle", "n", std::to_string(n)});
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status, 0) << run.out << run.err;
        const char* value = get_cfg("cycle", "n");
        EXPECT_STREQ(value != nullptr ? value : "", std::to_string(n).c_str());
        ASSERT_EQ(cfg_deinit(), 0);
        if (kUnloadsSeen) {
            EXPECT_FALSE(Mapped("libtelvo.so"));
        }
        EXPECT_FALSE(fs::exists("data/telvo.sock"));
    }

    static e2e::TempDir* temp_;
};

e2e::TempDir* RemoteCycles::temp_ = nullptr;

// ZeroMQ came into the process with the library: its threads go with every
// cfg_deinit.
TEST_F(RemoteCycles, TwentyCyclesLeaveNoThreadBehind) {
    // A sanitizer's runtime starts a thread of its own with the first thread
    // of the program: that one is there before the count is taken.
    std::thread([] {}).join();
    int before = ThreadCount();
    for (int n = 0; n < 20; ++n) {
        SCOPED_TRACE("cycle " + std::to_string(n));
        Cycle(n);
        if (kUnloadsSeen) {
            EXPECT_FALSE(Mapped("libzmq.so"));
        }
        ASSERT_EQ(ThreadCount(), before);
    }
    // The last value went to the user store's file at the last cfg_deinit.
    EXPECT_NE(ReadAll("data/config.dat").find("n = 19"), std::string::npos);
}

// A host that holds ZeroMQ itself keeps it; the library's context, and its
// threads, still go with every cfg_deinit.
TEST_F(RemoteCycles, ZeroMqHeldByTheHostStaysAndTheCountStaysPut) {
    void* zmq = dlopen("libzmq.so.5", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    ASSERT_NE(zmq, nullptr) << dlerror();
    Cycle(100);
    int after = ThreadCount();
    for (int n = 101; n < 106; ++n) {
        SCOPED_TRACE("cycle " + std::to_string(n));
        Cycle(n);
        EXPECT_TRUE(Mapped("libzmq.so"));
        ASSERT_EQ(ThreadCount(), after);
    }
}

}  // namespace
