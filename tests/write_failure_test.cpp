// Saves and appends when writing fails: under a file size limit
// (RLIMIT_FSIZE) and on a full disk (a small tmpfs, mounted in a mount
// namespace of a child when the test runs as root), each case in a forked
// child with a time limit; these need POSIX. On Windows a save fails
// instead when its target is held open by another program that does not
// share deletion, so that the new file cannot replace it.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cfgsvc.h"
#include "config.h"
#include "robustness_support.h"
#include "trace_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* const kFolder = testing::AddGlobalTestEnvironment(new WorkFolder("write_failure"));

#define CHILD_EXPECT(condition, what)                                                            \
    do {                                                                                         \
        if (!(condition)) return std::string(what) + " (line " + std::to_string(__LINE__) + ")"; \
    } while (0)

// A few small entries, then many large ones (about 40 KB).
void FillSmall(IConfig& store) {
    for (int i = 0; i < 5; ++i) store.SetString("small", ("k" + std::to_string(i)).c_str(), "old");
}
void FillLarge(IConfig& store) {
    for (int i = 0; i < 400; ++i)
        store.SetString(("large" + std::to_string(i % 7)).c_str(),
                        ("k" + std::to_string(i)).c_str(),
                        std::string(90, static_cast<char>('a' + i % 26)).c_str());
}

// The bytes a store of FillSmall and then FillLarge saves.
std::string LargeText(const fs::path& folder) {
    CConfig store;
    FillSmall(store);
    FillLarge(store);
    fs::path path = folder / "expected.cfg";
    store.Save(path.string().c_str());
    std::string text = ReadAll(path);
    fs::remove(path);
    return text;
}

// The common course of a failing save: the store at path holds the small
// content on disk and the large one in memory. blockWrites makes writing
// fail, allowWrites undoes it.
std::string CheckFailedSave(const fs::path& folder, const std::function<std::string()>& blockWrites,
                            const std::function<std::string()>& allowWrites) {
    fs::create_directories(folder);
    const fs::path path = folder / "store.cfg";
    const std::string large = LargeText(folder);
    CConfig store;
    CHILD_EXPECT(store.Load(path.string().c_str()) == 0, "Load");
    FillSmall(store);
    CHILD_EXPECT(store.Save(nullptr) == 0, "the first save");
    const std::string small = ReadAll(path);
    FillLarge(store);

    std::string error = blockWrites();
    if (!error.empty()) return error;
    CHILD_EXPECT(store.Save(nullptr) == CFG_EINVAL, "a failing save gives -1000");
    CHILD_EXPECT(ReadAll(path) == small, "the old file is whole");
    CHILD_EXPECT(robust::OtherFiles(folder, {"store.cfg", "filler"}).empty(),
                 "the new file is removed");
    // The flag stayed set: the next save tries again (a clear flag gives 0).
    CHILD_EXPECT(store.Save(nullptr) == CFG_EINVAL, "the flag is kept");
    CHILD_EXPECT(ReadAll(path) == small, "the old file is whole after the retry");
    const char* value = store.GetValue("large3", "k3");
    CHILD_EXPECT(value != nullptr && std::string(value) == std::string(90, 'd'),
                 "the changes stay in memory");

    error = allowWrites();
    if (!error.empty()) return error;
    CHILD_EXPECT(store.Save(nullptr) == 0, "the save after writing is possible again");
    CHILD_EXPECT(ReadAll(path) == large, "the new file is whole");
    CHILD_EXPECT(robust::OtherFiles(folder, {"store.cfg", "filler"}).empty(), "no file left over");
    return "";
}

// The manager's save_cfg_file gives -1000 when a store could not be
// written; that store keeps its changes and its flag for the next save.
// The manager works in folder, made the current one until it returns.
std::string CheckFailedManagerSave(const fs::path& folder,
                                   const std::function<std::string(const fs::path&)>& blockWrites,
                                   const std::function<std::string()>& allowWrites) {
    struct BackAfter {
        fs::path folder = fs::current_path();
        ~BackAfter() {
            cfg_deinit();
            fs::current_path(folder);
        }
    } back;
    fs::create_directories(folder);
    fs::current_path(folder);
    cfg_init();
    cfg_load(nullptr);
    CHILD_EXPECT(modify_cfg("s", "k", "old") == 0 && save_cfg_file() == 0, "save");
    const fs::path file = fs::absolute(fs::path("data") / "config.dat");
    const std::string small = ReadAll(file);
    CHILD_EXPECT(small == "[s]\nk = old\n\n", "the first save");
    for (int i = 0; i < 400; ++i)
        modify_cfg("big", ("k" + std::to_string(i)).c_str(), std::string(90, 'x').c_str());
    std::string error = blockWrites(file);
    if (!error.empty()) return error;
    CHILD_EXPECT(save_cfg_file() == CFG_EINVAL, "save_cfg_file gives -1000");
    CHILD_EXPECT(ReadAll(file) == small, "the old file is whole");
    error = allowWrites();
    if (!error.empty()) return error;
    CHILD_EXPECT(save_cfg_file() == 0, "save_cfg_file");
    CConfig written;
    written.Load(file.string().c_str());
    CHILD_EXPECT(written.GetList(nullptr, 0) == 401, "the next save writes every change");
    return "";
}

#if defined(_WIN32)
// Another program's hold on a file, without FILE_SHARE_DELETE: the file can
// be read but not replaced until it is let go.
class HeldOpen {
  public:
    ~HeldOpen() { Release(); }
    std::string Hold(const fs::path& path) {
        file_ = CreateFileA(path.string().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file_ == INVALID_HANDLE_VALUE
                   ? "cannot open " + path.string() + ": error " + std::to_string(GetLastError())
                   : "";
    }
    std::string Release() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        return "";
    }

  private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST(WriteFailure, SaveWhileTargetIsHeldOpen) {
    HeldOpen held;
    const fs::path folder = fs::absolute("held");
    EXPECT_EQ(CheckFailedSave(
                  folder, [&] { return held.Hold(folder / "store.cfg"); },
                  [&] { return held.Release(); }),
              "");
}

TEST(WriteFailure, ManagerSaveWhileTargetIsHeldOpen) {
    HeldOpen held;
    EXPECT_EQ(CheckFailedManagerSave(
                  "manager_held", [&](const fs::path& file) { return held.Hold(file); },
                  [&] { return held.Release(); }),
              "");
}
#endif

#if !defined(_WIN32)
// The process's file size limit, lowered to 8 KB and put back; "" on
// success. Past the limit a write fails with EFBIG instead of the signal
// ending the process.
class FileSizeLimit {
  public:
    FileSizeLimit() {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &before_);
    }
    std::string Lower() {
        rlimit limit = before_;
        limit.rlim_cur = 8192;
        return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "setrlimit";
    }
    std::string Restore() { return setrlimit(RLIMIT_FSIZE, &before_) == 0 ? "" : "setrlimit"; }

  private:
    rlimit before_{};
};
#endif

TEST(WriteFailure, SaveUnderFileSizeLimit) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no file size limit (RLIMIT_FSIZE); SaveWhileTargetIsHeldOpen "
                    "makes the save fail there";
#else
    ROBUST_IN_CHILD(([] {
                        FileSizeLimit limit;
                        return CheckFailedSave(
                            "fsize", [&] { return limit.Lower(); },
                            [&] { return limit.Restore(); });
                    }),
                    20s);
#endif
}

TEST(WriteFailure, ManagerSaveUnderFileSizeLimit) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no file size limit (RLIMIT_FSIZE); "
                    "ManagerSaveWhileTargetIsHeldOpen makes the save fail there";
#else
    ROBUST_IN_CHILD(([] {
                        FileSizeLimit limit;
                        return CheckFailedManagerSave(
                            "manager", [&](const fs::path&) { return limit.Lower(); },
                            [&] { return limit.Restore(); });
                    }),
                    20s);
#endif
}

#if !defined(_WIN32)
// A small tmpfs in a mount namespace of its own, at folder; "skip: ..."
// where that cannot be had.
std::string MountSmallDisk(const fs::path& folder, const char* size) {
    if (geteuid() != 0) return "skip: mounting a small tmpfs needs root";
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("skip: no mount namespace: ") + strerror(errno);
    // Mounts made here must not reach the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("skip: cannot make the mounts private: ") + strerror(errno);
    fs::create_directories(folder);
    std::string options = std::string("size=") + size;
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("skip: cannot mount a tmpfs: ") + strerror(errno);
    return "";
}

// Writes path until the disk is full; "" when it is.
std::string FillDisk(const fs::path& path) {
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr) return "cannot create the filler";
    setvbuf(out, nullptr, _IONBF, 0);
    std::string chunk(4096, 'f');
    while (fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size()) {
    }
    while (fputc('f', out) != EOF) {
    }
    int error = errno;
    fclose(out);
    return error == ENOSPC ? "" : std::string("filling stopped with ") + strerror(error);
}

// Makes folder read-only for this process, also for root: by a read-only
// bind mount in a mount namespace of its own, else by its permissions.
std::string MakeReadOnly(const fs::path& folder) {
    if (geteuid() != 0) {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        return "";
    }
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("skip: no mount namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("skip: cannot make the mounts private: ") + strerror(errno);
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return std::string("skip: cannot mount the folder read-only: ") + strerror(errno);
    return "";
}

#endif

// A read-only data folder: save_cfg_file still writes the user store kept
// elsewhere and flushes the append-files, then gives -1000; cfg_deinit
// gives 0 and names the store it could not save.
TEST(WriteFailure, ManagerSaveInReadOnlyDataFolder) {
#if defined(_WIN32)
    GTEST_SKIP() << "a read-only folder is made with permissions or a read-only mount, which "
                    "POSIX has";
#else
    ROBUST_IN_CHILD(
        ([] {
            const fs::path folder = fs::absolute("read_only");
            fs::create_directories(folder);
            CHILD_EXPECT(chdir(folder.c_str()) == 0, "chdir");
            cfg_init();
            cfg_load("user.cfg");
            CHILD_EXPECT(modify_sys_cfg("site", "name", "old") == 0 && save_cfg_file() == 0,
                         "the first save");
            const std::string sysBefore = ReadAll("data/sys.cfg");
            CHILD_EXPECT(modify_cfg("net", "port", "80") == 0, "modify_cfg");
            CHILD_EXPECT(modify_sys_cfg("site", "name", "new") == 0, "modify_sys_cfg");
            CHILD_EXPECT(files_writes("a.log", "line\n", -1) == 0, "files_writes");

            std::string error = MakeReadOnly(folder / "data");
            if (!error.empty()) return error;
            TraceCapture capture;
            CHILD_EXPECT(capture.Loaded(), "the logging stand-in");
            CHILD_EXPECT(save_cfg_file() == CFG_EINVAL, "save_cfg_file gives -1000");
            CHILD_EXPECT(ReadAll("data/sys.cfg") == sysBefore, "sys.cfg is whole");
            CHILD_EXPECT(ReadAll("user.cfg") == "[net]\nport = 80\n\n", "the user store is saved");
            CHILD_EXPECT(ReadAll("log/a.log") == "line\n", "the append-files are flushed");

            capture.Take();
            CHILD_EXPECT(cfg_deinit() == 0, "cfg_deinit gives 0");
            int named = 0;
            for (const CapturedTrace& t : capture.Take()) {
                CHILD_EXPECT(t.text.find("the user store was not saved") == std::string::npos,
                             "the user store was saved");
                if (t.text.find("cfg_deinit") != std::string::npos &&
                    t.text.ends_with("the system store was not saved"))
                    ++named;
            }
            CHILD_EXPECT(named == 1, "cfg_deinit names the system store");
            return std::string();
        }),
        20s);
#endif
}

TEST(WriteFailure, SaveOnFullDisk) {
#if defined(_WIN32)
    GTEST_SKIP() << "a full disk is made with a small tmpfs in a mount namespace, which Windows "
                    "does not have";
#else
    ROBUST_IN_CHILD(([] {
                        const fs::path disk = fs::absolute("full");
                        std::string error = MountSmallDisk(disk, "256k");
                        if (!error.empty()) return error;
                        return CheckFailedSave(
                            disk, [&] { return FillDisk(disk / "filler"); },
                            [&] {
                                fs::remove(disk / "filler");
                                return std::string();
                            });
                    }),
                    20s);
#endif
}

// The append-files on a full disk. Nothing fails loudly, as documented: the
// calls give their usual results. Text buffered in a stream when a flush
// meets the full disk is lost but for the part that still fitted, so the
// file ends in a torn line, and the first text written once there is room
// again follows those bytes directly. Lines written before stay whole, and
// text that was only buffered while the disk was full is not harmed.
TEST(WriteFailure, AppendFilesOnFullDisk) {
#if defined(_WIN32)
    GTEST_SKIP() << "a full disk is made with a small tmpfs in a mount namespace, which Windows "
                    "does not have";
#else
    ROBUST_IN_CHILD(
        ([] {
            const fs::path disk = fs::absolute("appends");
            std::string error = MountSmallDisk(disk, "256k");
            if (!error.empty()) return error;
            CHILD_EXPECT(chdir(disk.c_str()) == 0, "chdir");
            cfg_init();
            CHILD_EXPECT(set_log_path((disk / "log").c_str()) == 0, "set_log_path");
            CHILD_EXPECT(save_cfg_file() == 0, "save_cfg_file");
            auto line = [](int i) {
                return "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
            };
            std::string before;
            for (int i = 0; i < 10; ++i) {
                CHILD_EXPECT(files_writes("a.log", line(i).c_str(), -1) == 0, "write");
                before += line(i);
            }
            CHILD_EXPECT(files_save("a.log", nullptr) == 0, "flush");

            error = FillDisk(disk / "filler");
            if (!error.empty()) return error;
            // More than the room left in the file's last page.
            for (int i = 10; i < 300; ++i)
                CHILD_EXPECT(files_writes("a.log", line(i).c_str(), -1) == 0,
                             "a write on a full disk gives 0");
            CHILD_EXPECT(files_save("a.log", nullptr) == 0, "a flush on a full disk gives 0");
            char buffer[256] = {};
            CHILD_EXPECT(
                files_read("a.log", buffer, 0) == 47 && line(0) == std::string(buffer) + "\n",
                "reading on a full disk");
            CHILD_EXPECT(files_read("a.log", nullptr, 0) >= static_cast<int>(before.size()),
                         "the size on a full disk");
            CHILD_EXPECT(files_save("a.log", "copy.log") == 0, "a copy on a full disk gives 0");
            CHILD_EXPECT(files_writes("b.log", "buffered\n", -1) == 0, "a new file on a full disk");

            fs::remove(disk / "filler");
            std::string after;
            for (int i = 300; i < 305; ++i) {
                CHILD_EXPECT(files_writes("a.log", line(i).c_str(), -1) == 0, "write");
                after += line(i);
            }
            CHILD_EXPECT(files_close(nullptr) == 0, "close");
            cfg_deinit();

            std::string text = ReadAll(disk / "log" / "a.log");
            CHILD_EXPECT(text.compare(0, before.size(), before) == 0,
                         "the lines written before the disk filled are whole");
            CHILD_EXPECT(text.size() >= after.size() &&
                             text.compare(text.size() - after.size(), after.size(), after) == 0,
                         "the lines written once there is room are at the end");
            CHILD_EXPECT(text.size() < before.size() + 290 * line(10).size(),
                         "the text of the failed flush is lost");
            // Nothing lands twice or out of order.
            int last = -1;
            for (size_t at = text.find("line "); at != std::string::npos;
                 at = text.find("line ", at + 1)) {
                int number = atoi(text.c_str() + at + 5);
                CHILD_EXPECT(number > last, "the lines are in order, each once");
                last = number;
            }
            CHILD_EXPECT(ReadAll(disk / "log" / "b.log") == "buffered\n",
                         "text only buffered while the disk was full");
            return std::string();
        }),
        20s);
#endif
}

}  // namespace
