// Append-files stay inside the log folder: no symlink below it is followed,
// and only regular files are taken. Every call runs in a child process with
// a time limit, since a FIFO taken for a file blocks; the cases run once
// with openat2 and once with it refused, as by a kernel that lacks it.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cfgsvc.h"
#include "test_files.h"
#include "work_folder.h"

namespace fs = std::filesystem;

namespace {

const auto* const kWorkFolder =
    ::testing::AddGlobalTestEnvironment(new WorkFolder("append_confinement"));

// From now on openat2 fails with ENOSYS in this process.
bool RefuseOpenat2() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether a child process can refuse itself openat2.
bool CanRefuseOpenat2() {
    pid_t pid = fork();
    if (pid == 0) _exit(RefuseOpenat2() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

enum class Kernel { WithOpenat2, WithoutOpenat2 };

// What op returns in a child process; nothing when it gave no result within
// 5 s (it blocked, or died).
std::optional<int> InChild(Kernel kernel, const std::function<int()>& op) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (kernel == Kernel::WithoutOpenat2 && !RefuseOpenat2()) _exit(2);
        int result = op();
        _exit(write(pipeFds[1], &result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(pipeFds[1]);
    pollfd ready{pipeFds[0], POLLIN, 0};
    int result = 0;
    bool got = pid > 0 && poll(&ready, 1, 5000) == 1 &&
               read(pipeFds[0], &result, sizeof result) == sizeof result;
    if (pid > 0) {
        if (!got) kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(pipeFds[0]);
    return got ? std::optional<int>(result) : std::nullopt;
}

// The log folder holds a regular file, links to a file and to a folder
// outside it, a link to a file inside it, a FIFO and a socket.
class Confinement : public ::testing::TestWithParam<Kernel> {
  protected:
    void SetUp() override {
        if (GetParam() == Kernel::WithoutOpenat2 && !CanRefuseOpenat2())
            GTEST_SKIP() << "this kernel takes no seccomp filter, so openat2 cannot be refused";
        ASSERT_EQ(cfg_init(), 0);
        static int serial = 0;
        root_ = fs::current_path() / ("t" + std::to_string(++serial));
        log_ = root_ / "log";
        outside_ = root_ / "outside";
        fs::create_directories(log_ / "sub");
        fs::create_directories(outside_);
        ASSERT_EQ(set_log_path(log_.c_str()), 0);
        WriteAll(outside_ / "secret", "secret\n");
        WriteAll(log_ / "plain.log", "plain\n");
        fs::create_symlink(outside_ / "secret", log_ / "link.log");
        fs::create_symlink(outside_, log_ / "linkdir");
        fs::create_symlink(log_ / "plain.log", log_ / "sub" / "inner.log");
        ASSERT_EQ(mkfifo((log_ / "fifo.log").c_str(), 0600), 0);
        MakeSocket(log_ / "socket.log");
    }
    void TearDown() override {
        if (socket_ >= 0) close(socket_);
        cfg_deinit();
    }

    void MakeSocket(const fs::path& path) {
        socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.string().size(), sizeof address.sun_path);
        strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    std::optional<int> Run(const std::function<int()>& op) { return InChild(GetParam(), op); }

    fs::path root_, log_, outside_;
    int socket_ = -1;
};

TEST_P(Confinement, WritesAndReadsTakeOnlyRegularFilesReachedWithoutLinks) {
    struct Case {
        const char* name;
        int result;
    };
    const Case cases[] = {
        {"plain.log", 0},
        {"made/on/the/way.log", 0},  // missing folders are still made
        {"link.log", CFG_EOPEN},
        {"linkdir/secret", CFG_EOPEN},
        {"linkdir/new.log", CFG_EOPEN},
        {"linkdir/deeper/new.log", CFG_EOPEN},
        {"sub/inner.log", CFG_EOPEN},  // a link is refused even when it stays inside
        {"fifo.log", CFG_EOPEN},
        {"socket.log", CFG_EOPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closed, so that what was written reaches the file.
        EXPECT_EQ(Run([&] {
                      int written = files_writes(c.name, "x\n", 0);
                      return written != 0 ? written : files_close(c.name);
                  }),
                  c.result);
        EXPECT_EQ(Run([&] {
                      char line[64];
                      int read = files_read(c.name, line, 0);
                      return read < 0 ? read : 0;
                  }),
                  c.result);
    }
    EXPECT_EQ(ReadAll(outside_ / "secret"), "secret\n");
    EXPECT_EQ(ReadAll(log_ / "plain.log"), "plain\nx\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_regular_file(log_ / "made" / "on" / "the" / "way.log"));
}

TEST_P(Confinement, SaveWritesNoCopyThroughALinkOrIntoAFifo) {
    WriteAll(log_ / "source.log", "copied\n");
    const char* refused[] = {"link.log", "linkdir/copy.log", "linkdir/deeper/copy.log",
                             "sub/inner.log", "fifo.log"};
    for (const char* target : refused) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Run([&] {
                      if (files_read("source.log", nullptr, 0) < 0) return -1;  // opens it
                      return files_save("source.log", target);
                  }),
                  0);  // a failed copy is not reported, but must not block
    }
    EXPECT_EQ(ReadAll(outside_ / "secret"), "secret\n");
    EXPECT_EQ(ReadAll(log_ / "plain.log"), "plain\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);

    EXPECT_EQ(Run([] {
                  if (files_read("source.log", nullptr, 0) < 0) return -1;
                  return files_save("source.log", "copies/copy.log");
              }),
              0);
    EXPECT_EQ(ReadAll(log_ / "copies" / "copy.log"), "copied\n");
}

INSTANTIATE_TEST_SUITE_P(Kernels, Confinement,
                         ::testing::Values(Kernel::WithOpenat2, Kernel::WithoutOpenat2),
                         [](const auto& info) {
                             return info.param == Kernel::WithOpenat2 ? "WithOpenat2"
                                                                      : "WithoutOpenat2";
                         });

}  // namespace
