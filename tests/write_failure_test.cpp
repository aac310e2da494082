// Saves when writing fails. One table: how the write fails (a fault injected
// at each file call of the save in turn, on every platform; a file size
// limit on POSIX; a target held open on Windows) x what is saved (a store,
// the manager's save_cfg_file, an append-file's flush and copy, the file
// object's replace). Each time the files stay whole, the call gives what it
// gives on failure, and the next save writes everything. A full disk, which
// only root can make here, is met once by the append-files, whose lost text
// no injected fault imitates.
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cfgsvc.h"
#include "config.h"
#include "file_faults.h"
#include "robustness_support.h"
#include "trace.h"
#include "trace_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* const kFolder = testing::AddGlobalTestEnvironment(new WorkFolder("write_failure"));

// The error the injected faults give: any code will do, the library passes
// it on as it is.
constexpr int kFault = EIO;

#define CHILD_EXPECT(condition, what)                                                            \
    do {                                                                                         \
        if (!(condition)) return std::string(what) + " (line " + std::to_string(__LINE__) + ")"; \
    } while (0)

// Every file below folder, by its path relative to folder, with its bytes.
using Files = std::map<std::string, std::string>;
Files Snapshot(const fs::path& folder) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] = ReadAll(entry.path());
    return files;
}

std::string Names(const Files& files) {
    std::string names;
    for (const auto& [name, bytes] : files) names += name + " ";
    return names;
}

// One way of saving: SetUp puts old bytes on disk and newer ones in memory
// in a fresh folder, Save saves them, Retry saves again after a failure.
class SaveCase {
  public:
    virtual ~SaveCase() = default;
    virtual std::string SetUp(const fs::path& folder) = 0;
    virtual int Save() = 0;
    virtual int Retry() { return Save(); }
    // What Save gives when one of its file calls failed with kFault and
    // left the files as failed holds them (before: as they were).
    virtual int FailedResult(const Files& before, const Files& failed) const = 0;
    // The file a program holding it open keeps from being replaced.
    virtual fs::path Target() const = 0;
    // Ends what SetUp began; may come twice.
    virtual void TearDown() {}
};

// A few small entries on disk, then many large ones (about 40 KB) in memory.
class StoreSave final : public SaveCase {
  public:
    std::string SetUp(const fs::path& folder) override {
        fs::create_directories(folder);
        path_ = folder / "store.cfg";
        store_ = std::make_unique<CConfig>();
        CHILD_EXPECT(store_->Load(path_.string().c_str()) == 0, "Load");
        for (int i = 0; i < 5; ++i)
            CHILD_EXPECT(store_->SetString("small", ("k" + std::to_string(i)).c_str(), "old") == 0,
                         "SetString");
        CHILD_EXPECT(store_->Save(nullptr) == 0, "the first save");
        for (int i = 0; i < 400; ++i)
            CHILD_EXPECT(
                store_->SetString(("large" + std::to_string(i % 7)).c_str(),
                                  ("k" + std::to_string(i)).c_str(),
                                  std::string(90, static_cast<char>('a' + i % 26)).c_str()) == 0,
                "SetString");
        return "";
    }
    int Save() override { return store_->Save(nullptr); }
    int FailedResult(const Files&, const Files&) const override { return CFG_EINVAL; }
    fs::path Target() const override { return path_; }
    void TearDown() override { store_.reset(); }

  private:
    fs::path path_;
    std::unique_ptr<CConfig> store_;
};

// The file object itself, in two writes; it reports the system's error.
class ReplaceSave final : public SaveCase {
  public:
    std::string SetUp(const fs::path& folder) override {
        path_ = folder / "replaced";
        WriteAll(path_, "old bytes\n");
        return "";
    }
    int Save() override {
        IFiles* file = nullptr;
        int result = CreateFiles(&file);
        if (result == 0) result = file->Open(path_.string().c_str(), FileMode::Replace);
        if (result == 0) result = file->Truncate();
        if (result == 0) result = file->Write("new ", 4);
        if (result == 0) result = file->Write("bytes\n", 6);
        if (result == 0) result = file->Commit();
        ReleaseFiles(&file);
        return result;
    }
    int FailedResult(const Files&, const Files&) const override { return kFault; }
    fs::path Target() const override { return path_; }

  private:
    fs::path path_;
};

// The manager in folder, made the current one until TearDown: both stores
// and an append-file "a.log" in the log folder "log", written and saved
// once, then changed.
class ManagedCase : public SaveCase {
  public:
    std::string SetUp(const fs::path& folder) override {
        back_ = fs::current_path();
        fs::create_directories(folder);
        fs::current_path(folder);
        CHILD_EXPECT(cfg_init() == 0 && cfg_load(nullptr) == 0, "cfg_init");
        CHILD_EXPECT(set_log_path("log") == 0, "set_log_path");
        CHILD_EXPECT(modify_cfg("s", "k", "old") == 0, "modify_cfg");
        CHILD_EXPECT(files_writes("a.log", "line 1\n", -1) == 0, "files_writes");
        CHILD_EXPECT(save_cfg_file() == 0, "the first save");
        return Change();
    }
    void TearDown() override {
        if (back_.empty()) return;
        cfg_deinit();
        fs::current_path(back_);
        back_.clear();
    }
    fs::path Target() const override { return fs::absolute(fs::path("data") / "config.dat"); }

  protected:
    virtual std::string Change() = 0;

  private:
    fs::path back_;
};

// save_cfg_file gives -1000 when a store could not be written, which keeps
// its changes for the next save; a failed flush of an append-file is not
// reported, and its text goes out with the next.
class ManagerSave final : public ManagedCase {
  public:
    int Save() override { return save_cfg_file(); }
    int Retry() override {
        int wrote = files_writes("a.log", "line 3\n", -1);
        return wrote != 0 ? wrote : save_cfg_file();
    }
    // Both stores change: one that holds its old bytes was not written.
    int FailedResult(const Files& before, const Files& failed) const override {
        for (const char* store : {"data/config.dat", "data/sys.cfg"})
            if (failed.at(store) == before.at(store)) return CFG_EINVAL;
        return 0;
    }

  private:
    std::string Change() override {
        for (int i = 0; i < 400; ++i)
            CHILD_EXPECT(modify_cfg("big", ("k" + std::to_string(i)).c_str(),
                                    std::string(90, 'x').c_str()) == 0,
                         "modify_cfg");
        CHILD_EXPECT(modify_sys_cfg("s", "k", "new") == 0, "modify_sys_cfg");
        CHILD_EXPECT(files_writes("a.log", "line 2\n", -1) == 0, "files_writes");
        return "";
    }
};

// files_save without a copy: a failed flush is not reported.
class AppendFlush final : public ManagedCase {
  public:
    int Save() override { return files_save("a.log", nullptr); }
    int Retry() override {
        int wrote = files_writes("a.log", "line 3\n", -1);
        return wrote != 0 ? wrote : Save();
    }
    int FailedResult(const Files&, const Files&) const override { return 0; }

  private:
    std::string Change() override {
        CHILD_EXPECT(files_writes("a.log", "line 2\n", -1) == 0, "files_writes");
        return "";
    }
};

// files_save with a copy over an older one: a failed copy is not reported.
// The file grows past 8 KB, which a file size limit then stops the copy at.
class AppendCopy final : public ManagedCase {
  public:
    int Save() override { return files_save("a.log", "copy.log"); }
    // A file that could not be opened again after the copy has left the
    // table: a read opens it.
    int Retry() override {
        int size = files_read("a.log", nullptr, 0);
        return size < 0 ? size : Save();
    }
    int FailedResult(const Files&, const Files&) const override { return 0; }
    fs::path Target() const override { return fs::absolute(fs::path("log") / "copy.log"); }

  private:
    std::string Change() override {
        CHILD_EXPECT(Save() == 0, "the first copy");
        std::string line = std::string(9000, 'y') + "\n";
        CHILD_EXPECT(files_writes("a.log", line.c_str(), -1) == 0, "files_writes");
        CHILD_EXPECT(files_save("a.log", nullptr) == 0, "files_save");
        return "";
    }
};

// Ends a case whichever way its check returns.
struct TearDownAfter {
    SaveCase& c;
    ~TearDownAfter() { c.TearDown(); }
};

// What a save that meets no fault leaves: after Save, and after Retry too.
struct Reference {
    Files saved, after;
};

// The common course of a failing save in folder. block makes writing fail,
// allow undoes it; both give "" or what went wrong.
std::string CheckFailedSave(SaveCase& c, const fs::path& folder, const Reference& good,
                            const std::function<std::string()>& block,
                            const std::function<std::string()>& allow) {
    TearDownAfter end{c};
    std::string error = c.SetUp(folder);
    if (!error.empty()) return error;
    const Files before = Snapshot(folder);
    error = block();
    if (!error.empty()) return error;
    const int result = c.Save();
    error = allow();
    if (!error.empty()) return error;
    const Files failed = Snapshot(folder);
    CHILD_EXPECT(result == c.FailedResult(before, failed),
                 "the failed save gives " + std::to_string(result));
    CHILD_EXPECT(Names(failed) == Names(before),
                 "no file made or left over: " + Names(failed) + "in place of " + Names(before));
    for (const auto& [name, bytes] : failed) {
        auto saved = good.saved.find(name);
        CHILD_EXPECT(
            bytes == before.at(name) || (saved != good.saved.end() && bytes == saved->second),
            name + " is whole: its old or its new bytes");
    }
    CHILD_EXPECT(c.Retry() == 0, "the next save");
    CHILD_EXPECT(Snapshot(folder) == good.after, "the next save writes everything");
    return "";
}

// Runs c in folder without faults; counts the file calls of its Save when
// faults is given.
std::string RunClean(SaveCase& c, const fs::path& folder, Reference* good, FileFaults* faults,
                     int* calls) {
    TearDownAfter end{c};
    std::string error = c.SetUp(folder);
    if (!error.empty()) return error;
    if (faults != nullptr) faults->Clear();
    CHILD_EXPECT(c.Save() == 0, "a save without faults");
    if (calls != nullptr) *calls = faults->Calls();
    good->saved = Snapshot(folder);
    CHILD_EXPECT(c.Retry() == 0, "a second save without faults");
    good->after = Snapshot(folder);
    return "";
}

struct Maker {
    const char* name;
    std::unique_ptr<SaveCase> (*make)();
};

template <class T>
Maker MakerOf(const char* name) {
    return {name, [] { return std::unique_ptr<SaveCase>(new T); }};
}

std::string NameOf(const testing::TestParamInfo<Maker>& info) {
    return info.param.name;
}

// ---- A fault at each file call of a save in turn ----

class EveryCallFails : public testing::TestWithParam<Maker> {};

TEST_P(EveryCallFails, FilesStayWholeAndTheNextSaveWritesEverything) {
    const fs::path base = fs::absolute(std::string("each_") + GetParam().name);
    FileFaults faults;
    Reference good;
    int calls = 0;
    {
        auto c = GetParam().make();
        ASSERT_EQ(RunClean(*c, base / "clean", &good, &faults, &calls), "");
    }
    ASSERT_GT(calls, 0);
    for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
        auto c = GetParam().make();
        int failed = 0;
        EXPECT_EQ(CheckFailedSave(
                      *c, base / std::to_string(n), good,
                      [&] {
                          faults.FailAt(n, kFault);
                          return std::string();
                      },
                      [&] {
                          failed = faults.Failed();
                          faults.Clear();
                          return std::string();
                      }),
                  "");
        EXPECT_EQ(failed, 1) << "the save made the call that was to fail";
    }
}

INSTANTIATE_TEST_SUITE_P(SavePaths, EveryCallFails,
                         testing::Values(MakerOf<StoreSave>("Store"),
                                         MakerOf<ReplaceSave>("Replace"),
                                         MakerOf<ManagerSave>("Manager"),
                                         MakerOf<AppendFlush>("AppendFlush"),
                                         MakerOf<AppendCopy>("AppendCopy")),
                         NameOf);

// The store's trace of a failed save names the target and the system's error.
TEST(InjectedFault, StoreTracesTheError) {
    TraceCapture capture;
    ASSERT_TRUE(capture.Loaded());
    SetTraceEntry(reinterpret_cast<TraceEntry>(capture.Entry()));
    const fs::path path = fs::absolute("traced.cfg");
    CConfig store;
    ASSERT_EQ(store.SetString("s", "k", "v"), 0);
    FileFaults faults;
    faults.FailAt(1, kFault, FileCall::Rename);
    EXPECT_EQ(store.Save(path.string().c_str()), CFG_EINVAL);
    SetTraceEntry(nullptr);
    EXPECT_EQ(
        capture.Take(),
        (std::vector<CapturedTrace>{{1, "File:manage CConfig::SaveConfig(Line:332) open file: " +
                                            path.string() + " fail " + std::to_string(kFault)}}));
    EXPECT_FALSE(fs::exists(path));
}

// ---- The real system's limits ----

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
#else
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

class SystemLimit : public testing::TestWithParam<Maker> {};

#if defined(_WIN32)
TEST_P(SystemLimit, TargetHeldOpen) {
    const fs::path base = fs::absolute(std::string("held_") + GetParam().name);
    Reference good;
    auto clean = GetParam().make();
    ASSERT_EQ(RunClean(*clean, base / "clean", &good, nullptr, nullptr), "");
    auto c = GetParam().make();
    HeldOpen held;
    EXPECT_EQ(CheckFailedSave(
                  *c, base / "held", good, [&] { return held.Hold(c->Target()); },
                  [&] { return held.Release(); }),
              "");
}
#else
TEST_P(SystemLimit, FileSizeLimit) {
    const fs::path base = fs::absolute(std::string("fsize_") + GetParam().name);
    const Maker maker = GetParam();
    ROBUST_IN_CHILD(([&] {
                        Reference good;
                        auto clean = maker.make();
                        std::string error =
                            RunClean(*clean, base / "clean", &good, nullptr, nullptr);
                        if (!error.empty()) return error;
                        auto c = maker.make();
                        FileSizeLimit limit;
                        return CheckFailedSave(
                            *c, base / "limited", good, [&] { return limit.Lower(); },
                            [&] { return limit.Restore(); });
                    }),
                    20s);
}
#endif

INSTANTIATE_TEST_SUITE_P(SavePaths, SystemLimit,
                         testing::Values(MakerOf<StoreSave>("Store"),
                                         MakerOf<ManagerSave>("Manager"),
                                         MakerOf<AppendCopy>("AppendCopy")),
                         NameOf);

// ---- A full disk ----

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
