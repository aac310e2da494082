// The support layer: locks, run-time libraries, paths, text routines, the
// file object and the clock.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "basalt.h"
#include "basalt_port.h"
#include "clock_stand_in.h"
#include "temp_folder_test.h"
#include "test_files.h"

namespace {

// Follows links, and answers false for a path that does not exist. Other errors throw, since this
// is the overload without an error code.
bool IsFolder(const std::string& path) {
    return std::filesystem::is_directory(path);
}

// Tests that write files run on this fixture and build their paths from dir_ or At; those that
// need no folder of their own use plain TEST.
class SupportTest : public TempFolderTest {
  protected:
    SupportTest() : TempFolderTest("cfgsvc_support") {}
};

// ---- Locks ----

// clang's analysis knows no re-entrant locks: the nested entries go round it.
void EnterAgain(SysLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    sys_EnterCriticalSection(lock);
}
void LeaveOnce(SysLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    sys_LeaveCriticalSection(lock);
}

TEST(SupportLock, ReentrantForHolderAndExclusiveForOthers) {
    SysLock* lock = sys_InitializeCriticalSection();
    ASSERT_NE(lock, nullptr);
    sys_EnterCriticalSection(lock);
    EnterAgain(lock);  // the holder enters again without blocking
    LeaveOnce(lock);   // still held once

    // Atomic because this thread reads it while the other may be writing it.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        sys_EnterCriticalSection(lock);
        entered = true;
        sys_LeaveCriticalSection(lock);
    });
    // Gives the other thread time to reach the lock. If it starts late, the check below passes
    // without proving much, but it cannot fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered) << "a second thread entered a lock that is still held once";
    // The second leave matches the first enter and frees the lock. It has to come before the join,
    // or both threads would wait for each other.
    sys_LeaveCriticalSection(lock);
    other.join();
    EXPECT_TRUE(entered);
    sys_DeleteCriticalSection(lock);
}

TEST(SupportLock, GuardsCounterAcrossThreads) {
    SysLock* lock = sys_InitializeCriticalSection();
    long counter = 0;  // deliberately not atomic: only the lock protects it
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            // The depth in each pass goes 1, 2, 1, 0: the guard enters, EnterAgain nests,
            // LeaveOnce steps back, and the guard's destructor leaves. The count is raised at
            // depth two.
            LockGuard outer(lock);
            EnterAgain(lock);
            ++counter;
            LeaveOnce(lock);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Two threads of 20000 passes each. An update lost to a race would leave the sum lower.
    EXPECT_EQ(counter, 40000);
    sys_DeleteCriticalSection(lock);
}

// ---- Shared locks ----

// Whether f finishes on a thread of its own within the time: false means it
// is still blocked (then the caller must unblock it before `Join`).
class Attempt {
  public:
    // The thread starts inside the constructor and holds a pointer to this object, so the object
    // must stay in place until Join. The atomic member already rules out copying and moving.
    explicit Attempt(std::function<void()> f)
        : thread_([this, f = std::move(f)] {
              f();
              done_ = true;
          }) {}
    bool DoneWithin(std::chrono::milliseconds wait) {
        // Polls once a millisecond and stops as soon as the flag is set, so a long limit costs
        // nothing when f is quick. The flag is read once more on return, so a finish right at the
        // deadline still counts.
        for (auto end = std::chrono::steady_clock::now() + wait;
             !done_ && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done_;
    }
    // Blocks until f returns, so whatever f waits for must be released first. Leaving it out would
    // end the program, because destroying a joinable std::thread calls std::terminate.
    void Join() { thread_.join(); }

  private:
    // Must stay declared before thread_: members are initialised in that order, and the new thread
    // may set this flag at once.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The tests hold the lock across threads, calls and nesting, which the
// thread-safety analysis does not follow.
SysReaderSlot* Read(SysSharedLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    // The slot returned belongs to this one entry and goes back through EndRead on the same lock.
    // It is null when the calling thread already holds the lock exclusively.
    return sys_EnterShared(lock);
}
void EndRead(SysSharedLock* lock, SysReaderSlot* slot) CFG_NO_THREAD_SAFETY_ANALYSIS {
    sys_LeaveShared(lock, slot);
}
void Write(SysSharedLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    sys_EnterExclusive(lock);
}
void EndWrite(SysSharedLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    sys_LeaveExclusive(lock);
}

// This wait is spent in full whenever the lock works as expected, so it is short. kPasses is an
// upper limit that ends early on success, so it can be generous for a slow machine.
constexpr auto kBlocked = std::chrono::milliseconds(30);
constexpr auto kPasses = std::chrono::seconds(10);

TEST(SupportSharedLock, ReadersShareAndWritersExcludeBoth) {
    SysSharedLock* lock = sys_CreateSharedLock();
    SysReaderSlot* mine = Read(lock);
    ASSERT_NE(mine, nullptr);
    // Read is an argument of EndRead, so it runs first: the thread enters, then leaves with the
    // slot it just got.
    Attempt reader([&] { EndRead(lock, Read(lock)); });
    EXPECT_TRUE(reader.DoneWithin(kPasses)) << "a second reader waited for the first";
    reader.Join();

    // Keeps the writer inside the lock until the test has seen a reader blocked by it.
    std::atomic<bool> release{false};
    Attempt writer([&] {
        Write(lock);
        while (!release) std::this_thread::yield();
        EndWrite(lock);
    });
    EXPECT_FALSE(writer.DoneWithin(kBlocked)) << "a writer came in beside a reader";
    // Gives up the last shared hold, which is what the writer is waiting for. The late reader
    // starts only after the sleep; started sooner, it could get in ahead of the writer.
    EndRead(lock, mine);
    std::this_thread::sleep_for(kBlocked);  // the writer is in now, and holds
    Attempt late([&] { EndRead(lock, Read(lock)); });
    EXPECT_FALSE(late.DoneWithin(kBlocked)) << "a reader came in beside a writer";
    // Set before the joins: the writer spins on it, and the late reader in turn waits for the
    // writer.
    release = true;
    EXPECT_TRUE(writer.DoneWithin(kPasses));
    EXPECT_TRUE(late.DoneWithin(kPasses));
    writer.Join();
    late.Join();
    sys_DeleteSharedLock(lock);
}

TEST(SupportSharedLock, WriterReentersAndReadsThrough) {
    SysSharedLock* lock = sys_CreateSharedLock();
    Write(lock);
    Write(lock);
    SysReaderSlot* through = Read(lock);  // would wait for itself if it took a slot
    EXPECT_EQ(through, nullptr);
    // The null slot is handed back as it came, so callers can pair Read and EndRead without asking
    // whether they hold the lock exclusively.
    EndRead(lock, through);
    EndWrite(lock);  // still held once
    // The probe needs a thread of its own, since this one would read through its own exclusive
    // hold and never block.
    Attempt reader([&] { EndRead(lock, Read(lock)); });
    EXPECT_FALSE(reader.DoneWithin(kBlocked)) << "the lock was free after one of two leaves";
    EndWrite(lock);
    EXPECT_TRUE(reader.DoneWithin(kPasses));
    reader.Join();
    sys_DeleteSharedLock(lock);
}

// Writers change two plain counters one after the other; a reader that saw
// them differ saw a write half done. More readers than the lock has slots,
// so that some share one.
TEST(SupportSharedLock, ReadersNeverSeeAWriteHalfDone) {
    SysSharedLock* lock = sys_CreateSharedLock();
    uint64_t first = 0, second = 0;  // deliberately not atomic: only the lock protects them
    constexpr int kWriters = 3, kReaders = 36, kWrites = 3000, kReads = 3000;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                Write(lock);
                // The two increments are kept apart by a nested enter and a read-through. If
                // either let the lock go, a reader could get in here and see first one ahead of
                // second.
                ++first;
                Write(lock);
                SysReaderSlot* through = Read(lock);
                ++second;
                EndRead(lock, through);
                EndWrite(lock);
                EndWrite(lock);
            }
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kReads; ++i) {
                // Both counters are read under one shared hold, so a difference means that a
                // writer was inside at the same time.
                SharedGuard read(lock);
                if (first != second) ++torn;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn, 0);
    // 3 writers of 3000 writes give 9000. This also shows that writers exclude each other, which
    // the torn count alone would not.
    EXPECT_EQ(first, uint64_t{kWriters} * kWrites);
    EXPECT_EQ(second, first);
    sys_DeleteSharedLock(lock);
}

// ---- Run-time libraries ----

TEST(SupportLibrary, DllNameIsFoundThroughLoaderPath) {
    // No platform check surrounds the name, so the same .dll spelling has to load on every system
    // the test runs on.
    LibHandle lib = sys_LoadLibrary("jotter.dll");
    ASSERT_NE(lib, kNotLoaded) << "the test library should be found on the library search path";
    EXPECT_NE(sys_GetProcAddress(lib, "traces"), nullptr);
    EXPECT_EQ(sys_GetProcAddress(lib, "no_such_entry"), nullptr);
    sys_FreeLibrary(lib);
}

TEST(SupportLibrary, MissingLibraryGivesNotLoaded) {
    // Pins the number itself, so changing the constant fails here even if the calls below still
    // agree with it.
    EXPECT_EQ(kNotLoaded, -1);
    EXPECT_EQ(sys_LoadLibrary("cfgsvc_no_such_library.dll"), kNotLoaded);
    EXPECT_EQ(sys_LoadLibrary(""), kNotLoaded);
    EXPECT_EQ(sys_LoadLibrary(nullptr), kNotLoaded);
    EXPECT_EQ(sys_GetProcAddress(kNotLoaded, "traces"), nullptr);
    sys_FreeLibrary(kNotLoaded);  // must be harmless
}

// ---- Paths ----

TEST(SupportPath, CurrentAndRootPathAreWorkingDirectory) {
    std::string cwd = std::filesystem::current_path().string();
    char buffer[kPathSize];
    // Strictly less, because the terminator needs a place too: a path of kPathSize - 1 characters
    // is the longest that fits. The calls below the block have no such limit and must return the
    // whole path.
    if (cwd.size() < kPathSize) {
        EXPECT_EQ(sys_GetCurrentPath(buffer), 0);
        EXPECT_EQ(buffer, cwd);
    }
    EXPECT_EQ(get_cur_path(), cwd);
    EXPECT_EQ(get_root_path(), cwd);
}

TEST_F(SupportTest, CurrentPathTooLongGivesEmptyBufferNotOverrun) {
    // Each round of the loop adds a slash and 60 letters, so the path passes 300 characters while
    // each single folder name stays short enough for common file systems.
    std::string deep = dir_;
    while (deep.size() < 300) deep += "/" + std::string(60, 'd');
    std::filesystem::path old = std::filesystem::current_path();
    std::error_code error;
    // If create_path fails, the || skips the rest. Otherwise the comma operator enters the folder
    // first and then tests the error code that this step set.
    if (create_path(deep.c_str()) != 0 || (std::filesystem::current_path(deep, error), error)) {
#if defined(_WIN32)
        GTEST_SKIP() << "Windows keeps the current folder under 260 characters (MAX_PATH)";
#endif
        FAIL() << "cannot enter " << deep;
    }
    auto buffer = std::make_unique<char[]>(kPathSize);  // exact size: the sanitizer sees overruns
    int result = sys_GetCurrentPath(buffer.get());
    // Goes back before the checks, so that a failed one does not leave later tests in the deep
    // folder, and so that the folder is no longer in use when it is removed.
    std::filesystem::current_path(old);
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(buffer.get(), "");
}

TEST_F(SupportTest, CreatePathMakesNestedFoldersWithBackslashes) {
    std::string nested = dir_ + "\\one\\two\\three";
    EXPECT_EQ(create_path(nested.c_str()), 0);
    EXPECT_TRUE(IsFolder(dir_ + "/one/two/three"));
    EXPECT_EQ(create_path(nested.c_str()), 0) << "an existing folder is success";

    std::string mixed = dir_ + "/one\\four/five\\";  // mixed separators, trailing one
    EXPECT_EQ(create_path(mixed.c_str()), 0);
    EXPECT_TRUE(IsFolder(dir_ + "/one/four/five"));

    // A plain file now stands where create_path would need a folder.
    WriteAll(At("plain"), "x");
    EXPECT_NE(create_path((dir_ + "\\plain\\sub").c_str()), 0) << "a file is in the way";
    EXPECT_FALSE(IsFolder(dir_ + "/plain/sub"));
}

TEST(SupportPath, TokenFullPathTakesFolderPart) {
    struct Case {
        const char* path;
        const char* folder;
    } cases[] = {
        {"data\\sys.cfg", "data"},
        {"a\\b\\c.txt", "a\\b"},
        {"a/b/c.txt", "a/b"},
        {"a\\b/c.txt", "a\\b"},
        {"c.txt", ""},
        {"", ""},
        {"a\\", "a"},
        {"/x", "/"},
    };
    for (const Case& c : cases) {
        char buffer[kPathSize];
        // Filled with a visible letter, so an untouched buffer or a missing terminator shows up.
        // This matters for "c.txt" and "", where the expected result is an empty string that still
        // has to be written.
        memset(buffer, 'Z', sizeof buffer);
        // The cut is at the last separator of either kind: "a\b/c.txt" gives "a\b". For "/x" the
        // separator is itself the root folder, so it is kept.
        EXPECT_EQ(token_full_path(c.path, buffer, 0), 0) << "path " << c.path;
        EXPECT_STREQ(buffer, c.folder) << "path " << c.path;
    }
}

TEST(SupportPath, TokenFullPathOfOverlongFolderDoesNotOverrun) {
    std::string path = std::string(300, 'f') + "\\name";
    auto buffer = std::make_unique<char[]>(kPathSize);
    memset(buffer.get(), 'Z', kPathSize);
    EXPECT_EQ(token_full_path(path.c_str(), buffer.get(), 0), -1);
    EXPECT_STREQ(buffer.get(), "") << "nothing of a folder that does not fit";
}

TEST_F(SupportTest, CopyFileCopiesBytesAndReplacesTarget) {
    std::string bytes;
    // 7 and 256 share no factor, so any 256 bytes in a row hold every byte value once, including
    // zero, CR and LF. A copy that stops at a zero or converts line ends would differ.
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
    WriteAll(At("source"), bytes);
    WriteAll(At("target"), std::string(300000, 'o'));  // longer: must be cut
    EXPECT_EQ(copy_file((dir_ + "\\source").c_str(), (dir_ + "\\target").c_str(), 0), 0);
    EXPECT_EQ(ReadAll(At("target")), bytes);
    EXPECT_EQ(ReadAll(At("source")), bytes);

    // A missing source must be noticed before the target is created, or an empty file would be
    // left behind.
    EXPECT_NE(copy_file(At("missing").c_str(), At("made").c_str(), 0), 0);
    EXPECT_FALSE(std::filesystem::exists(At("made")));
}

TEST_F(SupportTest, CopyFileOntoItselfKeepsContent) {
    WriteAll(At("same"), "precious");
    // The second path spells the same file differently, so comparing the two strings would not
    // reveal it. Opening the target for writing would then empty the source before it was read.
    EXPECT_EQ(copy_file(At("same").c_str(), (dir_ + "\\.\\same").c_str(), 0), 0);
    EXPECT_EQ(ReadAll(At("same")), "precious");
}

// ---- Text routines ----

TEST(SupportText, GetCharCnt) {
    EXPECT_EQ(get_char_cnt("", '='), 0);
    EXPECT_EQ(get_char_cnt("a=b=c", '='), 2);
    EXPECT_EQ(get_char_cnt("[a]]", ']'), 2);
    EXPECT_EQ(get_char_cnt("abc", '/'), 0);
    // Where char is signed these bytes are negative, so text and wanted character must be compared
    // as the same type. The 0x80 in the middle does not count.
    EXPECT_EQ(get_char_cnt("\xff\x80\xff", '\xff'), 2);
}

// Every length a step takes (short halves, one block, blocks and a tail),
// the byte at every place, and the same byte just outside the text, which
// must not count; each text is its own allocation, so a read past it is
// what the address sanitizer reports.
TEST(SupportText, HoldsAnyOfSeesEveryByteOfTheTextAndNoOther) {
    for (size_t n = 0; n <= 40; ++n) {
        auto framed = std::make_unique<char[]>(n + 2);
        memset(framed.get(), 'a', n + 2);
        // The text is the n bytes between the two marks. With n = 0 the marks touch and the empty
        // text must still give false.
        framed[0] = framed[n + 1] = '=';
        // The extra parentheses keep the macro from taking the comma between the template
        // arguments as its own.
        EXPECT_FALSE((port::HoldsAnyOf<'\n', '='>(framed.get() + 1, n))) << n;
        auto text = std::make_unique<char[]>(n);
        for (size_t at = 0; at < n; ++at) {
            memset(text.get(), 'a', n);
            // Even places get the line feed and odd ones the equals sign, so both wanted bytes are
            // tried across the lengths.
            text[at] = at % 2 ? '=' : '\n';
            EXPECT_TRUE((port::HoldsAnyOf<'\n', '='>(text.get(), n))) << n << " at " << at;
            // A carriage return (13) lies close to the line feed (10) but is not wanted, so a
            // match that is too loose fails here.
            text[at] = '\r';
            EXPECT_FALSE((port::HoldsAnyOf<'\n', '='>(text.get(), n))) << n << " at " << at;
        }
    }
}

TEST(SupportText, TrimCharRemovesSpacesAtBothEndsOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"}, {"a", "a"},      {"", ""},         {"    ", ""},
        {"\ta ", "\ta"},    {" a\t", "a\t"}, {"a  b", "a  b"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        // Trims in place, hence the copy of the literal. The string object keeps its old size, so
        // the check below compares only up to the terminator. Tabs stay, since only the space is
        // given as a character to trim.
        trim_char(text.data(), " ");
        EXPECT_STREQ(text.c_str(), c.out) << "input [" << c.in << "]";
    }
}

// ---- File object ----

TEST_F(SupportTest, ReadModeReadsWholeFileAndFailsOnMissingOrFolder) {
    // The length is given because the text holds a zero byte: 4 + 1 + 4 + 2 = 11. Without it the
    // string would end after "head".
    std::string bytes("head\0tail\r\n", 11);
    WriteAll(At("in"), bytes);
    IFiles* file = nullptr;
    ASSERT_EQ(CreateFiles(&file), 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Open((dir_ + "\\in").c_str(), FileMode::Read), 0);
    ASSERT_EQ(file->GetSize(), 11);
    std::vector<char> buffer(32, 'Z');
    EXPECT_EQ(file->Read(buffer.data(), 11), 11u);
    EXPECT_EQ(std::string(buffer.data(), 11), bytes);
    // The first read took all 11 bytes and this one gets 11 again, so a read starts at the
    // beginning of the file and not where the last one ended.
    EXPECT_EQ(file->Read(buffer.data(), 32), 11u) << "never more than the file holds";
    EXPECT_NE(file->Write("x", 1), 0) << "a file opened to read takes no writes";
    EXPECT_NE(file->Commit(), 0);

    // The same object is opened again without a release in between; a missing file, a folder and
    // an empty name must each be refused.
    EXPECT_NE(file->Open(At("missing").c_str(), FileMode::Read), 0);
    EXPECT_NE(file->Open(dir_.c_str(), FileMode::Read), 0);
    EXPECT_NE(file->Open("", FileMode::Read), 0);
    EXPECT_EQ(ReleaseFiles(&file), 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(ReadAll(At("in")), bytes);
}

TEST_F(SupportTest, ReplaceModeCommitsAtomicallyKeepingPermissions) {
    WriteAll(At("cfg"), "old content");
#if !defined(_WIN32)
    // A mode that new files do not usually get, so permissions that were not carried over to the
    // replacement show up below.
    ASSERT_EQ(chmod(At("cfg").c_str(), 0640), 0);
#endif
    IFiles* file = nullptr;
    ASSERT_EQ(CreateFiles(&file), 0);
    ASSERT_EQ(file->Open(At("cfg").c_str(), FileMode::Replace), 0);
    EXPECT_EQ(file->Write("discarded", 9), 0);
    // Drops what has been written so far, so the result is "new " plus "text", without "discarded"
    // in front.
    EXPECT_EQ(file->Truncate(), 0);
    EXPECT_EQ(file->Write("new ", 4), 0);
    EXPECT_EQ(file->Write("text", 4), 0);
    EXPECT_EQ(ReadAll(At("cfg")), "old content") << "the target changes only at Commit";
    EXPECT_EQ(file->Commit(), 0);
    ReleaseFiles(&file);

    EXPECT_EQ(ReadAll(At("cfg")), "new text");
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(stat(At("cfg").c_str(), &st), 0);
    // The mask keeps the permission bits and the set-id and sticky bits, and removes the file type
    // that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
    EXPECT_EQ(Names(dir_), std::set<std::string>{"cfg"}) << "no temporary file left";
}

TEST_F(SupportTest, ReplaceModeReleasedWithoutCommitLeavesTarget) {
    WriteAll(At("cfg"), "old content");
    IFiles* file = nullptr;
    ASSERT_EQ(CreateFiles(&file), 0);
    ASSERT_EQ(file->Open((dir_ + "\\cfg").c_str(), FileMode::Replace), 0);
    EXPECT_EQ(file->Write("new", 3), 0);
    // Releasing without Commit must drop the pending content and clean up after itself, as the
    // folder listing below confirms.
    ReleaseFiles(&file);
    EXPECT_EQ(ReadAll(At("cfg")), "old content");
    EXPECT_EQ(Names(dir_), std::set<std::string>{"cfg"});
}

TEST_F(SupportTest, ReplaceModeCreatesMissingFileButNotMissingFolder) {
    IFiles* file = nullptr;
    ASSERT_EQ(CreateFiles(&file), 0);
    ASSERT_EQ(file->Open(At("fresh").c_str(), FileMode::Replace), 0);
    EXPECT_EQ(file->Write("abc", 3), 0);
    EXPECT_EQ(file->Commit(), 0);
    EXPECT_EQ(ReadAll(At("fresh")), "abc");

    EXPECT_NE(file->Open(At("nofolder/fresh").c_str(), FileMode::Replace), 0);
    EXPECT_NE(file->Open(dir_.c_str(), FileMode::Replace), 0) << "a folder is no target";
    ReleaseFiles(&file);
    // The refused Replace on the folder must not have removed it or put a file in its place.
    EXPECT_TRUE(IsFolder(dir_));
    EXPECT_EQ(Names(dir_), std::set<std::string>{"fresh"});
}

TEST_F(SupportTest, FailedRenameReportsErrorAndLeavesNoTemporaryFile) {
    IFiles* file = nullptr;
    ASSERT_EQ(CreateFiles(&file), 0);
    ASSERT_EQ(file->Open(At("late").c_str(), FileMode::Replace), 0);
    EXPECT_EQ(file->Write("abc", 3), 0);
    // A folder that appears in the target's place after the opening makes
    // the final rename fail.
    ASSERT_TRUE(std::filesystem::create_directory(At("late")));
    // The error has to come from Commit, since Open and Write both succeeded while the name was
    // still free.
    EXPECT_NE(file->Commit(), 0);
    ReleaseFiles(&file);
    EXPECT_TRUE(IsFolder(At("late")));
    EXPECT_EQ(Names(dir_), std::set<std::string>{"late"});
}

#if defined(_WIN32)
// A program that holds the target open without delete sharing keeps it from
// being replaced; the save must fail and leave it alone.
TEST_F(SupportTest, CommitFailsWhileTargetIsHeldOpenElsewhere) {
    WriteAll(At("cfg"), "old content");
    HANDLE held = CreateFileA(At("cfg").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    IFiles* file = nullptr;
    ASSERT_EQ(CreateFiles(&file), 0);
    ASSERT_EQ(file->Open(At("cfg").c_str(), FileMode::Replace), 0);
    EXPECT_EQ(file->Write("new", 3), 0);
    EXPECT_NE(file->Commit(), 0);
    ReleaseFiles(&file);
    CloseHandle(held);
    EXPECT_EQ(ReadAll(At("cfg")), "old content");
    EXPECT_EQ(Names(dir_), std::set<std::string>{"cfg"});
}
#endif

// ---- Clock ----

TEST(SupportClock, TickCountIsMonotonicMilliseconds) {
    // Cut to 32 bits like the tick count, so that both wrap at the same moment.
    auto now_ms = [] { return static_cast<uint32_t>(RealClockMs()); };
    uint32_t before = now_ms();
    // Taken between two readings of the real clock, so its distance from the first cannot exceed
    // theirs. Across the wrap, 0xfffffffe, 1 and 3 give distances of 3 and 5.
    uint32_t tick = sys_GetTickCount();
    uint32_t after = now_ms();
    // Unsigned differences stay right across the wrap at 2^32.
    EXPECT_LE(static_cast<uint32_t>(tick - before), static_cast<uint32_t>(after - before));

    uint32_t start = sys_GetTickCount();
    uint32_t last = start;
    for (int i = 0; i < 1000; ++i) {
        uint32_t t = sys_GetTickCount();
        // Compares distances from the start, not the raw values, so a wrap during the loop does
        // not look like a step backwards.
        EXPECT_GE(static_cast<uint32_t>(t - start), static_cast<uint32_t>(last - start));
        last = t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t elapsed = sys_GetTickCount() - start;
    // Allows one millisecond less than the 20 slept. The upper limit is wide because a busy
    // machine may wake the thread late.
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(SupportClock, TickSourceStandsInUntilCleared) {
    sys_SetTickSource([]() -> uint32_t { return 0xfffffff0u; });
    EXPECT_EQ(sys_GetTickCount(), 0xfffffff0u);
    // Restores the real clock; left in place, the fixed value would also reach later tests in the
    // same process.
    sys_SetTickSource(nullptr);
    // Read before the tick count, so the unsigned difference is small. In the other order the tick
    // could be the earlier one, and the result would wrap to nearly 2^32.
    uint32_t real = static_cast<uint32_t>(RealClockMs());
    EXPECT_LT(static_cast<uint32_t>(sys_GetTickCount() - real), 1000u);
}

}  // namespace
