// The append-file service through its exports: names, appending, line
// reading, sizes, copies, the name list, closing, teardown and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cfg_mange.h"
#include "cfgsvc.h"
#include "test_files.h"
#include "trace_capture.h"
#include "work_folder.h"

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// Registered while the program's globals are initialised, so the folder is set up before the first
// test runs; googletest owns the object and deletes it, so nothing here may.
const auto* const kWorkFolder = ::testing::AddGlobalTestEnvironment(new WorkFolder("append_files"));

// Every path under the working folder, to show that a call created nothing.
std::set<std::string> Tree() {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(fs::current_path()))
        paths.insert(entry.path().string());
    return paths;
}

// The open names from files_get_list, sorted (the table's order is its own).
std::vector<std::string> OpenNames() {
    int size = files_get_list(nullptr);
    if (size <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    EXPECT_EQ(files_get_list(buffer.data()), size);
    std::vector<std::string> names;
    // The size counts the closing NUL, so the walk stops one short of it. For "a" and "bc" the
    // size is 6: names are taken at 0 and 2, and at 5 the test 5 + 1 < 6 ends the loop.
    for (size_t at = 0; at + 1 < static_cast<size_t>(size); at += names.back().size() + 1)
        names.emplace_back(buffer.data() + at);
    std::sort(names.begin(), names.end());
    return names;
}

struct LineRead {
    int count;
    std::string text;
};

// Lines count from 0, and -1 asks for the line after the last one read. files_read is told no
// buffer size, so the 8192 bytes must exceed the longest line read through here. The '#' fill
// keeps an unwritten buffer from passing for an empty line.
LineRead ReadLineOf(const char* name, int line) {
    std::vector<char> buffer(8192, '#');
    int count = files_read(name, buffer.data(), line);
    return {count, count >= 0 ? std::string(buffer.data()) : std::string()};
}

// Started, with a log folder of its own, for every test.
class AppendFiles : public ::testing::Test {
  protected:
    // The counter is static because googletest makes a new fixture object for each test: they get
    // logs/t1, logs/t2 and so on, and see no files of an earlier test. A failed ASSERT here skips
    // the test body.
    void SetUp() override {
        static int serial = 0;
        ASSERT_EQ(cfg_init(), 0);
        folder_ = "logs/t" + std::to_string(++serial);
        ASSERT_EQ(set_log_path(folder_.c_str()), 0);
    }
    void TearDown() override { cfg_deinit(); }

    // Joined as text: on Windows, fs::path's "/" takes a name such as
    // "1:x.log" for one on drive "1:" and drops the folder.
    fs::path OnDisk(std::string name) const {
        // The service takes both separators, but outside Windows a backslash is an ordinary
        // character to fs::path, so new\empty.log must become new/empty.log before a test can find
        // the file.
        std::replace(name.begin(), name.end(), '\\', '/');
        return fs::path(folder_ + "/" + name);
    }

    std::string folder_;
};

// A plain TEST, because the AppendFiles fixture would start the service. It has to run before the
// other tests of the process, or its first round would no longer show the state before the first
// cfg_init.
TEST(AppendFilesNotInitialised, EveryExportRefusesAndCreatesNothing) {
    // Before the first start of the process, then after a full cycle.
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle == 0 ? "before cfg_init" : "after cfg_deinit");
        // The second round uses a name that was open and written in the ended cycle, so an entry
        // that outlived cfg_deinit would show as a call that succeeds.
        if (cycle == 1) {
            ASSERT_EQ(cfg_init(), 0);
            ASSERT_EQ(files_writes("cycle.log", "x\n", 0), 0);
            ASSERT_EQ(cfg_deinit(), 0);
        }
        auto before = Tree();
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(files_write("cycle.log", "%d", 1), CFG_ENOINIT);
        EXPECT_EQ(files_writes("cycle.log", "x\n", 0), CFG_ENOINIT);
        EXPECT_EQ(files_read("cycle.log", buffer, 0), CFG_ENOINIT);
        EXPECT_EQ(files_read("cycle.log", nullptr, 0), CFG_ENOINIT);
        EXPECT_EQ(files_close("cycle.log"), CFG_ENOINIT);
        EXPECT_EQ(files_close(nullptr), CFG_ENOINIT);
        EXPECT_EQ(files_save("cycle.log", nullptr), CFG_ENOINIT);
        EXPECT_EQ(files_save("cycle.log", "copy.log"), CFG_ENOINIT);
        EXPECT_EQ(files_get_list(nullptr), 0);
        EXPECT_EQ(files_get_list(buffer), 0);
        EXPECT_EQ(buffer[0], '#');
        EXPECT_EQ(Tree(), before);
    }
}

TEST_F(AppendFiles, NamesStayInsideTheLogFolder) {
    struct NameCase {
        std::string name;
        bool accepted;
    };
    // The longest accepted name has 127 characters. Two dots are refused only as a whole part of
    // the path: "a..b.log" passes, while "sub/../x.log" does not, although it would end up inside
    // the folder. A letter before a colon is refused as a drive, a digit is not, and a leading
    // separator of either kind is refused.
    const NameCase cases[] = {
        {std::string(127, 'n'), true},
        {std::string(128, 'n'), false},
        {"", false},
        {"a..b.log", true},
        {"..a.log", true},
        {"sub\\deep/x.log", true},
        {"1:x.log", true},
        {"/abs.log", false},
        {"\\abs.log", false},
        {"C:x.log", false},
        {"c:\\x.log", false},
        {"..", false},
        {"../up.log", false},
        {"..\\up.log", false},
        {"sub/../x.log", false},
        {"sub\\..\\x.log", false},
        {"sub/..", false},
        {"sub\\..", false},
    };
    ASSERT_EQ(files_writes("anchor.log", "anchor\n", 0), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        const char* name = c.name.c_str();
        if (c.accepted) {
            EXPECT_EQ(files_writes(name, "text\n", 0), 0);
            EXPECT_EQ(ReadLineOf(name, 0).text, "text");
            EXPECT_EQ(files_close(name), 0);
            EXPECT_EQ(ReadAll(OnDisk(c.name)), OnDiskText("text\n"));
            // The name was closed above, so here it serves purely as a copy target. The copy
            // replaces the old "text" rather than being appended to it.
            EXPECT_EQ(files_save("anchor.log", name), 0);
            EXPECT_EQ(ReadAll(OnDisk(c.name)), OnDiskText("anchor\n"));
            // Removed here: on Windows, fs::remove_all of the working folder
            // would loop forever on "1:x.log", taking "1:" for a drive.
            EXPECT_TRUE(fs::remove(OnDisk(c.name)));
            continue;
        }
        auto before = Tree();
        char buffer[64] = {};
        EXPECT_EQ(files_writes(name, "text\n", 0), CFG_EINVAL);
        EXPECT_EQ(files_write(name, "%s", "text\n"), CFG_EINVAL);
        EXPECT_EQ(files_read(name, buffer, 0), CFG_EINVAL);
        EXPECT_EQ(files_read(name, nullptr, 0), CFG_EINVAL);
        EXPECT_EQ(files_close(name), CFG_EINVAL);
        EXPECT_EQ(files_save("anchor.log", name), CFG_EINVAL);
        // As the name of the file to save it is only looked up.
        EXPECT_EQ(files_save(name, nullptr), c.name.empty() ? CFG_EINVAL : CFG_ENOTFOUND);
        EXPECT_EQ(Tree(), before);
    }
    // The accepted names were closed, the refused ones never entered, and the target of a copy
    // does not become an open file, so the anchor alone is left.
    EXPECT_EQ(OpenNames(), std::vector<std::string>{"anchor.log"});
}

TEST_F(AppendFiles, TextLandsAtTheEndWhateverTheOffset) {
    const int offsets[] = {-1, 0, 1, 3, 1000, -7};
    std::string expected;
    for (int offset : offsets) {
        // Each text names its offset, so the file must read at-1, at0, at1, at3, at1000, at-7, in
        // the order of the calls; a text placed by its offset would show.
        std::string text = "at" + std::to_string(offset) + "\n";
        ASSERT_EQ(files_writes("end.log", text.c_str(), offset), 0);
        expected += text;
    }
    ASSERT_EQ(files_close("end.log"), 0);
    EXPECT_EQ(ReadAll(OnDisk("end.log")), OnDiskText(expected));
}

TEST_F(AppendFiles, LineReading) {
    // One read: line goes to files_read, expect is the text without its line end, and writeBefore,
    // when set, is appended just before. The steps of a case share one open file, so a -1 step
    // depends on where the step before it stopped.
    struct Step {
        int line;
        std::string_view expect;
        const char* writeBefore = nullptr;
    };
    // content is a string_view so that a NUL inside it survives: "a\0b\nc"sv keeps all five
    // characters, where a plain literal would end at the NUL.
    struct LineCase {
        const char* label;
        std::string_view content;
        std::vector<Step> steps;
    };
    // A CR and an LF side by side, in either order, end one line; two equal ones end two. So
    // "a\n\r\nb" gives "a", "" and "b": the LF CR pair ends the first line and the LF left over
    // ends an empty one.
    const std::vector<LineCase> cases = {
        {"numbered lines",
         "one\ntwo\nthree\nfour\nfive\n",
         {{0, "one"},
          {3, "four"},
          // A write between two line reads does not disturb the second.
          {-1, "five", "six\n"},
          {-1, "six"},
          {-1, ""},
          {9, ""},
          {1, "two"}}},
        {"CR LF", "a\r\nb\r\nc", {{0, "a"}, {1, "b"}, {2, "c"}, {3, ""}, {1, "b"}, {-1, "c"}}},
        {"LF CR", "a\n\rb\n\rc", {{0, "a"}, {1, "b"}, {2, "c"}, {3, ""}, {1, "b"}, {-1, "c"}}},
        {"lone CR", "a\rb\rc", {{0, "a"}, {1, "b"}, {2, "c"}, {3, ""}, {0, "a"}, {-1, "b"}}},
        {"lone LF", "a\nb\nc", {{0, "a"}, {1, "b"}, {2, "c"}, {3, ""}, {0, "a"}, {-1, "b"}}},
        {"CR CR", "a\r\rb", {{0, "a"}, {1, ""}, {2, "b"}, {0, "a"}, {-1, ""}, {-1, "b"}}},
        {"LF LF", "a\n\nb", {{0, "a"}, {1, ""}, {2, "b"}, {0, "a"}, {-1, ""}, {-1, "b"}}},
        {"CR LF LF", "a\r\n\nb", {{0, "a"}, {1, ""}, {2, "b"}}},
        {"LF CR LF", "a\n\r\nb", {{0, "a"}, {1, ""}, {2, "b"}}},
        {"ends in CR", "a\r", {{0, "a"}, {1, ""}, {-1, ""}}},
        // A NUL ends a line, and skipping stops there, so every line number
        // past it reads the line after the NUL.
        {"NUL", "a\0b\nc"sv, {{0, "a"}, {-1, "b"}, {-1, "c"}, {1, "b"}, {2, "b"}}},
        {"empty file", "", {{0, ""}, {-1, ""}, {5, ""}}},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A name of its own for each case: a reused one would still be open at the previous case's
        // read position.
        std::string name = "lines" + std::to_string(++serial) + ".txt";
        WriteAll(OnDisk(name), c.content);
        for (const auto& step : c.steps) {
            SCOPED_TRACE("line " + std::to_string(step.line));
            if (step.writeBefore != nullptr) {
                ASSERT_EQ(files_writes(name.c_str(), step.writeBefore, 0), 0);
            }
            LineRead got = ReadLineOf(name.c_str(), step.line);
            EXPECT_EQ(got.count, static_cast<int>(step.expect.size()));
            EXPECT_EQ(got.text, step.expect);
        }
    }
}

TEST_F(AppendFiles, ReadingReturnsALongLineWhole) {
    std::string line(5000, 'L');
    ASSERT_EQ(files_writes("long.log", (line + "\nnext\n").c_str(), 0), 0);
    std::vector<char> buffer(line.size() + 1, '#');
    ASSERT_EQ(files_read("long.log", buffer.data(), 0), static_cast<int>(line.size()));
    EXPECT_EQ(std::string(buffer.data()), line);
    EXPECT_EQ(ReadLineOf("long.log", -1).text, "next");
}

TEST_F(AppendFiles, SizeQueryCountsUnflushedTextAndKeepsThePosition) {
    // The size in bytes on disk, so with "\r\n" line ends on Windows.
    const int threeLines = static_cast<int>(OnDiskText("l1\nl2\nl3\n").size());
    const int fourLines = static_cast<int>(OnDiskText("l1\nl2\nl3\nl4\n").size());
    ASSERT_EQ(files_writes("size.log", "l1\nl2\nl3\n", 0), 0);
    EXPECT_EQ(files_read("size.log", nullptr, 0), threeLines);
    EXPECT_EQ(ReadLineOf("size.log", 0).text, "l1");
    ASSERT_EQ(files_writes("size.log", "l4\n", 0), 0);
    // With a null buffer the line number is ignored: -1 and 7 give the same size. Neither query
    // moves the read position, so after "l1" the next -1 read still gives "l2".
    EXPECT_EQ(files_read("size.log", nullptr, -1), fourLines);
    EXPECT_EQ(files_read("size.log", nullptr, 7), fourLines);
    EXPECT_EQ(ReadLineOf("size.log", -1).text, "l2");
    EXPECT_EQ(ReadLineOf("size.log", -1).text, "l3");
}

// Appends reach the disk a 64 KiB buffer at a time, not at stdio's default
// of 4 KiB: 1 KiB appends stay in the stream until it is full.
TEST_F(AppendFiles, AppendsFillA64KiBBufferBeforeTheyReachTheDisk) {
    const std::string text(1024, 'b');  // no line end, which Windows would write as two bytes
    for (int i = 0; i < 63; ++i) ASSERT_EQ(files_writes("big.log", text.c_str(), 0), 0);
    EXPECT_EQ(fs::file_size(OnDisk("big.log")), 0u);
    // One byte more than the room left, so the buffer has to be written out: 63 * 1024 + 1025 is
    // 65537, of which 65536 reach the disk and one waits for the flush of files_save.
    ASSERT_EQ(files_writes("big.log", std::string(1025, 'c').c_str(), 0), 0);
    EXPECT_EQ(fs::file_size(OnDisk("big.log")), 64u * 1024) << "the full buffer is written out";
    ASSERT_EQ(files_save("big.log", nullptr), 0);
    EXPECT_EQ(fs::file_size(OnDisk("big.log")), 64u * 1024 + 1);
}

TEST_F(AppendFiles, ReadingANameNotOpenCreatesAnEmptyFile) {
    LineRead got = ReadLineOf("new\\empty.log", 0);
    EXPECT_EQ(got.count, 0);
    EXPECT_EQ(got.text, "");
    ASSERT_TRUE(fs::is_regular_file(OnDisk("new\\empty.log")));
    EXPECT_EQ(fs::file_size(OnDisk("new\\empty.log")), 0u);
    // The list gives back the name as the caller spelled it, backslash included, not the path used
    // on disk.
    EXPECT_EQ(OpenNames(), std::vector<std::string>{"new\\empty.log"});
}

TEST_F(AppendFiles, AFileThatCannotBeOpenedIsNotEntered) {
    // The folder part of the name is a regular file.
    WriteAll(OnDisk("blocker"), "");
    char buffer[64];
    // The name is well formed, so the result is CFG_EOPEN and not CFG_EINVAL: the folder blocker
    // cannot be made where a file of that name stands. The size query opens the file too, and
    // fails alike.
    EXPECT_EQ(files_writes("blocker\\x.log", "x\n", 0), CFG_EOPEN);
    EXPECT_EQ(files_write("blocker\\x.log", "%s", "x\n"), CFG_EOPEN);
    EXPECT_EQ(files_read("blocker\\x.log", buffer, 0), CFG_EOPEN);
    EXPECT_EQ(files_read("blocker\\x.log", nullptr, 0), CFG_EOPEN);
    EXPECT_EQ(files_get_list(nullptr), 0);
    EXPECT_EQ(files_close("blocker\\x.log"), CFG_ENOTFOUND);
    // Nothing was kept of the failure: the next call tries again.
    fs::remove(OnDisk("blocker"));
    EXPECT_EQ(files_writes("blocker\\x.log", "x\n", 0), 0);
    EXPECT_EQ(OpenNames(), std::vector<std::string>{"blocker\\x.log"});
}

TEST_F(AppendFiles, SaveFlushesAndCopies) {
    ASSERT_EQ(files_writes("orig.log", "a\n", 0), 0);
    EXPECT_EQ(ReadAll(OnDisk("orig.log")), "");  // still in the stream's buffer
    ASSERT_EQ(files_save("orig.log", nullptr), 0);
    EXPECT_EQ(ReadAll(OnDisk("orig.log")), OnDiskText("a\n"));

    ASSERT_EQ(files_writes("orig.log", "b\n", 0), 0);
    EXPECT_EQ(ReadLineOf("orig.log", 0).text, "a");
    // A flush between two line reads leaves the second where the first ended.
    ASSERT_EQ(files_save("orig.log", nullptr), 0);
    EXPECT_EQ(ReadLineOf("orig.log", -1).text, "b");
    ASSERT_EQ(files_save("orig.log", "copies\\deep/orig.copy"), 0);
    EXPECT_EQ(ReadAll(OnDisk("copies/deep/orig.copy")), OnDiskText("a\nb\n"));
    // The file was reopened, so line reading starts again at its start.
    EXPECT_EQ(ReadLineOf("orig.log", -1).text, "a");

    ASSERT_EQ(files_writes("orig.log", "c\n", 0), 0);
    EXPECT_EQ(OpenNames(), std::vector<std::string>{"orig.log"});
    ASSERT_EQ(files_close(nullptr), 0);
    EXPECT_EQ(ReadAll(OnDisk("orig.log")), OnDiskText("a\nb\nc\n"));
    EXPECT_EQ(ReadAll(OnDisk("copies/deep/orig.copy")), OnDiskText("a\nb\n"));
}

TEST_F(AppendFiles, SavingAFileOntoItselfKeepsIt) {
    // Spellings of one path that differ as text, so comparing the names is not enough to see that
    // source and target are the same file. Opening the target for writing would empty the file
    // about to be copied.
    const char* sameFile[] = {"self\\own.log", "self/own.log", "self\\.\\own.log",
                              "./self//own.log"};
    ASSERT_EQ(files_writes("self\\own.log", "kept\n", 0), 0);
    for (const char* newName : sameFile) {
        SCOPED_TRACE(newName);
        EXPECT_EQ(files_save("self\\own.log", newName), 0);
        EXPECT_EQ(ReadAll(OnDisk("self/own.log")), OnDiskText("kept\n"));
    }
    ASSERT_EQ(files_writes("self\\own.log", "more\n", 0), 0);
    ASSERT_EQ(files_close(nullptr), 0);
    EXPECT_EQ(ReadAll(OnDisk("self/own.log")), OnDiskText("kept\nmore\n"));
}

TEST_F(AppendFiles, AFileThatCannotBeReopenedAfterItsCopyIsDropped) {
    TraceCapture traces;
    ASSERT_TRUE(traces.Loaded());
    ASSERT_EQ(files_writes("gone.log", "a\n", 0), 0);
    // The log folder moves below a regular file, so the copy and the
    // reopening both fail. (Removing or replacing the file itself is no way
    // on Windows, which keeps an open file from being removed.)
    WriteAll(OnDisk("blocker"), "");
    ASSERT_EQ(set_log_path((folder_ + "/blocker/sub").c_str()), 0);
    // The result is 0 even though nothing was copied; the emptied list and the trace are what show
    // the failure.
    EXPECT_EQ(files_save("gone.log", "gone.copy"), 0);
    EXPECT_EQ(files_get_list(nullptr), 0);
    EXPECT_EQ(
        traces.Take(),
        (std::vector<CapturedTrace>{
            {2, "File:manage CCfgMange::Flush(Line:806) copy file after open fail. gone.log"}}));
    // The next write tries to open it afresh.
    EXPECT_EQ(files_writes("gone.log", "b\n", 0), CFG_EOPEN);
    // With the folder set back the name opens again and "b" lands after "a": the text written
    // before the failed save was not lost with the dropped entry.
    ASSERT_EQ(set_log_path(folder_.c_str()), 0);
    EXPECT_EQ(files_writes("gone.log", "b\n", 0), 0);
    ASSERT_EQ(files_close("gone.log"), 0);
    EXPECT_EQ(ReadAll(OnDisk("gone.log")), OnDiskText("a\nb\n"));
}

TEST_F(AppendFiles, SavingANameNotOpenOpensNothing) {
    auto before = Tree();
    EXPECT_EQ(files_save("nope.log", nullptr), CFG_ENOTFOUND);
    EXPECT_EQ(files_save("nope.log", "nope.copy"), CFG_ENOTFOUND);
    EXPECT_EQ(files_save(nullptr, nullptr), CFG_EINVAL);
    EXPECT_EQ(files_save("", nullptr), CFG_EINVAL);
    EXPECT_EQ(files_get_list(nullptr), 0);
    EXPECT_EQ(Tree(), before);
}

TEST_F(AppendFiles, ListLayout) {
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(files_get_list(nullptr), 0);
    EXPECT_EQ(files_get_list(buffer), 0);
    EXPECT_EQ(buffer[0], '#');

    // The names take 2 + 3 bytes with their NULs, and the reported size adds one for the closing
    // NUL: 6, though 5 bytes are written. "a" is opened by a size query, which gives 0 for the
    // new, empty file.
    ASSERT_EQ(files_writes("bc", "x", 0), 0);
    ASSERT_EQ(files_read("a", nullptr, 0), 0);
    ASSERT_EQ(files_get_list(nullptr), 6);
    ASSERT_EQ(files_get_list(buffer), 6);
    std::string_view packed(buffer, 5);
    EXPECT_TRUE(packed == "a\0bc\0"sv || packed == "bc\0a\0"sv) << "packed list: " << packed;
    EXPECT_EQ(buffer[5], '#');  // the closing NUL is the caller's
}

TEST_F(AppendFiles, CloseRules) {
    ASSERT_EQ(files_writes("one.log", "1\n", 0), 0);
    ASSERT_EQ(files_writes("two.log", "2\n", 0), 0);
    ASSERT_EQ(files_writes("three.log", "3\n", 0), 0);
    // Empty and 128-character names break the name rules and give CFG_EINVAL; names that are well
    // formed but not open, even if only the letter case differs, give CFG_ENOTFOUND. None of these
    // calls may close a file, hence the count of 3.
    EXPECT_EQ(files_close(""), CFG_EINVAL);
    EXPECT_EQ(files_close(std::string(128, 'n').c_str()), CFG_EINVAL);
    EXPECT_EQ(files_close("four.log"), CFG_ENOTFOUND);
    EXPECT_EQ(files_close("ONE.log"), CFG_ENOTFOUND);
    EXPECT_EQ(OpenNames().size(), 3u);

    EXPECT_EQ(files_close("one.log"), 0);
    EXPECT_EQ(ReadAll(OnDisk("one.log")), OnDiskText("1\n"));
    EXPECT_EQ(files_close("one.log"), CFG_ENOTFOUND);
    EXPECT_EQ(OpenNames(), (std::vector<std::string>{"three.log", "two.log"}));

    EXPECT_EQ(files_close(nullptr), 0);
    EXPECT_EQ(files_get_list(nullptr), 0);
    EXPECT_EQ(ReadAll(OnDisk("two.log")), OnDiskText("2\n"));
    EXPECT_EQ(ReadAll(OnDisk("three.log")), OnDiskText("3\n"));
    EXPECT_EQ(files_close(nullptr), 0);
}

TEST_F(AppendFiles, AClosedFileIsOpenedAgainByItsNextWrite) {
    // The lambdas below capture nothing, so they convert to plain function pointers. An ASSERT
    // that fails inside one returns from the lambda only, not from the test.
    struct Closer {
        const char* label;
        void (*close)();
    };
    const Closer closers[] = {
        {"by name", [] { ASSERT_EQ(files_close("again.log"), 0); }},
        {"all", [] { ASSERT_EQ(files_close(nullptr), 0); }},
        {"teardown",
         [] {
             // The log folder set in SetUp has to outlast the restart: it is not set again, yet
             // the next write must find the same again.log.
             ASSERT_EQ(cfg_deinit(), 0);
             ASSERT_EQ(cfg_init(), 0);
         }},
    };
    // Grows over the three rounds, since reopening must not empty the file: in the end it holds
    // "by name", "+", "all", "+", "teardown", "+", one to a line. The first line thus stays "by
    // name", which the read below relies on.
    std::string expected;
    for (const auto& closer : closers) {
        SCOPED_TRACE(closer.label);
        std::string line = std::string(closer.label) + "\n";
        ASSERT_EQ(files_writes("again.log", line.c_str(), 0), 0);
        expected += line;
        closer.close();
        EXPECT_EQ(files_get_list(nullptr), 0);
        ASSERT_EQ(files_writes("again.log", "+\n", 0), 0);
        expected += "+\n";
        // Reading starts again at the start of the file.
        EXPECT_EQ(ReadLineOf("again.log", -1).text, "by name");
        ASSERT_EQ(files_save("again.log", nullptr), 0);
        EXPECT_EQ(ReadAll(OnDisk("again.log")), OnDiskText(expected));
    }
}

TEST_F(AppendFiles, NamesThatDifferInCaseAreTwoFiles) {
    ASSERT_EQ(files_writes("Case.log", "upper\n", 0), 0);
    ASSERT_EQ(files_writes("case.log", "lower\n", 0), 0);
    EXPECT_EQ(files_get_list(nullptr), 19);
#if defined(_WIN32)
    // Two entries all the same; but Windows' file names ignore letter case,
    // so both streams append to one file.
    EXPECT_EQ(files_close("Case.log"), 0);
    EXPECT_EQ(OpenNames(), std::vector<std::string>{"case.log"});
    EXPECT_EQ(files_close("case.log"), 0);
    // Each stream kept its text in its own buffer until it was closed, so the order of the closes
    // decides the order on disk.
    EXPECT_EQ(ReadAll(OnDisk("case.log")), OnDiskText("upper\nlower\n"));
#else
    EXPECT_EQ(ReadLineOf("Case.log", 0).text, "upper");
    EXPECT_EQ(ReadLineOf("case.log", 0).text, "lower");
    EXPECT_EQ(files_close("Case.log"), 0);
    EXPECT_EQ(OpenNames(), std::vector<std::string>{"case.log"});
#endif
}

TEST_F(AppendFiles, FormattedWrites) {
    std::string longText(2000, 'x');
    // The last character kept and the first one lost: a formatted text is cut to 1023 characters,
    // and the write still returns 0.
    longText[1022] = 'y';
    longText[1023] = 'z';
    EXPECT_EQ(files_write("fmt.log", "%s-%d;", "v", 42), 0);
    EXPECT_EQ(files_write("fmt.log", "%s", longText.c_str()), 0);
    EXPECT_EQ(files_write("fmt.log", "%s", ""), CFG_EINVAL);
    EXPECT_EQ(files_write("fmt.log", nullptr), CFG_EINVAL);
    EXPECT_EQ(files_write(nullptr, "%d", 1), CFG_EINVAL);
    EXPECT_EQ(files_writes("fmt.log", "", 0), CFG_EINVAL);
    EXPECT_EQ(files_writes("fmt.log", nullptr, 0), CFG_EINVAL);
    EXPECT_EQ(files_writes(nullptr, "x", 0), CFG_EINVAL);
    ASSERT_EQ(files_close("fmt.log"), 0);
    EXPECT_EQ(ReadAll(OnDisk("fmt.log")), OnDiskText("v-42;" + longText.substr(0, 1023)));
}

TEST_F(AppendFiles, TeardownClosesEveryFileAndLosesNothing) {
    std::string big;
    // More than four times the 64 KiB buffer, so teardown meets a file partly on disk and partly
    // in the stream. The pieces of 1000 bytes cut lines wherever they fall.
    for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
    for (size_t at = 0; at < big.size(); at += 1000)
        ASSERT_EQ(files_writes("big.log", big.substr(at, 1000).c_str(), 0), 0);
    ASSERT_EQ(files_writes("small.log", "small\n", 0), 0);
    ASSERT_EQ(files_writes("dir\\nested.log", "nested\n", 0), 0);
    // A read between the two appends, so that teardown also has to write out text added after the
    // stream was used for reading.
    ASSERT_EQ(ReadLineOf("small.log", 0).text, "small");
    ASSERT_EQ(files_writes("small.log", "tail", 0), 0);

    ASSERT_EQ(cfg_deinit(), 0);
    // Not EXPECT_EQ: the line diff of two such texts on failure takes more
    // memory than a 32-bit program has.
    std::string bigOnDisk = ReadAll(OnDisk("big.log"));
    EXPECT_TRUE(bigOnDisk == OnDiskText(big)) << bigOnDisk.size() << " bytes on disk";
    EXPECT_EQ(ReadAll(OnDisk("small.log")), OnDiskText("small\ntail"));
    EXPECT_EQ(ReadAll(OnDisk("dir/nested.log")), OnDiskText("nested\n"));

    ASSERT_EQ(cfg_init(), 0);
    EXPECT_EQ(files_get_list(nullptr), 0);
    ASSERT_EQ(files_writes("small.log", "\nagain", 0), 0);
    ASSERT_EQ(files_close("small.log"), 0);
    EXPECT_EQ(ReadAll(OnDisk("small.log")), OnDiskText("small\ntail\nagain"));
}

TEST_F(AppendFiles, SaveConfigFileFlushesAndKeepsWrittenFiles) {
    ASSERT_EQ(files_writes("kept.log", "x\n", 0), 0);
    ASSERT_EQ(files_read("idle.log", nullptr, 0), 0);
    EXPECT_EQ(ReadAll(OnDisk("kept.log")), "");
    ASSERT_EQ(save_cfg_file(), 0);
    EXPECT_EQ(ReadAll(OnDisk("kept.log")), OnDiskText("x\n"));
    EXPECT_EQ(OpenNames(), (std::vector<std::string>{"idle.log", "kept.log"}));
}

TEST_F(AppendFiles, ThreadsWriteAndReadWholeLines) {
    constexpr int kWriters = 6;
    constexpr int kLines = 400;
    constexpr size_t kLineLength = 60;  // without its LF
    const char* name = "mt\\shared.log";
    // A line can be rebuilt from its writer and number, such as "w3 n17 " followed by 53 dots, so
    // mixed or cut lines are found without recording what was written.
    auto makeLine = [](int writer, int n) {
        std::string line = "w" + std::to_string(writer) + " n" + std::to_string(n) + " ";
        line.resize(kLineLength, '.');
        return line;
    };
    // A line that came back whole: "w<writer> n<n> " padded with dots.
    auto whole = [&](const std::string& line) {
        int writer = -1;
        int n = -1;
        // The numbers alone would let a damaged padding pass, so the line is rebuilt from them and
        // compared whole. The range checks also keep the writer number usable as an index into
        // next below.
        if (sscanf(line.c_str(), "w%d n%d", &writer, &n) != 2) return false;
        return writer >= 0 && writer < kWriters && n >= 0 && n < kLines &&
               line == makeLine(writer, n);
    };

    std::atomic<int> broken{0};
    std::atomic<int> failedCalls{0};
    std::atomic<bool> done{false};
    auto readOne = [&](char* buffer) {
        int count = files_read(name, buffer, -1);
        if (count < 0) ++failedCalls;
        if (count > 0 && !whole(buffer)) ++broken;
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::vector<char> buffer(4096);
            for (int n = 0; n < kLines; ++n) {
                if (files_writes(name, (makeLine(w, n) + "\n").c_str(), 0) != 0) ++failedCalls;
                if (n % 20 == 0) readOne(buffer.data());
            }
        });
    }
    threads.emplace_back([&] {
        std::vector<char> buffer(4096);
        while (!done) {
            readOne(buffer.data());
            if (files_read(name, nullptr, 0) < 0) ++failedCalls;
            if (files_save(name, nullptr) == CFG_EINVAL) ++failedCalls;
            if (save_cfg_file() != 0) ++failedCalls;
            (void)files_get_list(nullptr);
        }
    });
    // The writers are joined before done is set, so that the last thread keeps reading and
    // flushing while they work; it was added last, so back() is that thread.
    for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
    done = true;
    threads.back().join();
    EXPECT_EQ(failedCalls, 0);
    EXPECT_EQ(broken, 0);

    ASSERT_EQ(files_close(name), 0);
    std::string text = ReadAll(OnDisk(name));
    const std::string lineEnd = OnDiskText("\n");
    // The next line number expected of each writer. Writers may interleave in any way, but the
    // lines of one writer must stand in the order it wrote them.
    std::vector<int> next(kWriters, 0);
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
        size_t end = text.find(lineEnd, at);
        ASSERT_NE(end, std::string::npos) << "last line cut";
        std::string line = text.substr(at, end - at);
        at = end + lineEnd.size();
        ASSERT_TRUE(whole(line)) << line;
        int writer = line[1] - '0';
        EXPECT_EQ(line, makeLine(writer, next[static_cast<size_t>(writer)]++));
    }
    // 6 * 400 = 2400 lines: the order check alone would not notice lines missing at the end of a
    // writer's run.
    EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
}

// The bounded line reader underneath, on a plain stream.
TEST(ReadLineBounded, CutsALongLineAndPassesOverItsRest) {
    const std::string_view content = "0123456789ABCDEF\nnext\r\nlast"sv;
    struct BoundCase {
        // Counts the closing NUL: 8 leaves room for 7 characters, 17 holds the 16-character line
        // whole, and 1 has room for the NUL alone.
        size_t capacity;
        std::string_view first;
    };
    const BoundCase cases[] = {
        {1, ""}, {2, "0"}, {8, "0123456"}, {16, "0123456789ABCDE"}, {17, "0123456789ABCDEF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        FILE* stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        fwrite(content.data(), 1, content.size(), stream);
        // C allows no read straight after a write on one stream without a flush or a repositioning
        // between them.
        rewind(stream);
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(CCfgMange::ReadLineBounded(buffer, c.capacity, stream),
                  static_cast<int>(c.first.size()));
        EXPECT_EQ(std::string_view(buffer), c.first);
        for (size_t i = c.capacity; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << i;
        // The rest of a cut line is skipped, so this call starts at "next" whatever the first
        // capacity was, even 1.
        EXPECT_EQ(CCfgMange::ReadLineBounded(buffer, sizeof buffer, stream), 4);
        EXPECT_EQ(std::string_view(buffer), "next");
        // A last line without a line end is cut the same way: 3 leaves "la", and "st" is passed
        // over, so the following call finds the end of the file and returns 0.
        EXPECT_EQ(CCfgMange::ReadLineBounded(buffer, 3, stream), 2);
        EXPECT_EQ(std::string_view(buffer), "la");
        EXPECT_EQ(CCfgMange::ReadLineBounded(buffer, sizeof buffer, stream), 0);
        EXPECT_EQ(buffer[0], '\0');
        fclose(stream);
    }
}

}  // namespace
