// The configuration text format: the parser's rules line by line, the
// writer's exact bytes, round trips, the save rules (atomic replace, failures
// seen), Load, the traces of reading and saving, and the parse observer.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cfgsvc.h"
#include "config.h"
#include "temp_folder_test.h"
#include "test_files.h"
#include "trace.h"
#include "trace_capture.h"

namespace {

using Entries = std::map<std::string, std::string>;  // compound key -> value

// The system's errors as the file object reports them.
#if defined(_WIN32)
constexpr int kNoFile = ERROR_FILE_NOT_FOUND;
// Windows tells a missing file from a missing folder on the way to it, so the tests that save into
// a missing folder need a code of their own; the other branch has ENOENT for both.
constexpr int kNoFolder = ERROR_PATH_NOT_FOUND;
constexpr int kIsFolder = ERROR_DIRECTORY;
#else
constexpr int kNoFile = ENOENT;
constexpr int kNoFolder = ENOENT;
constexpr int kIsFolder = EISDIR;
#endif

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Every entry of a store whose names are short enough to look up.
Entries EntriesOf(CConfig& cfg) {
    int count = cfg.GetList(nullptr, 0);
    std::vector<char> items(static_cast<size_t>(count) * CFG_LIST_ITEM_SIZE + 1);
    cfg.GetList(items.data(), count);
    Entries out;
    for (int i = 0; i < count; ++i) {
        // Records lie back to back, CFG_LIST_ITEM_SIZE bytes each, with the section at the start
        // and the key CFG_LIST_KEY_OFFSET bytes further on. The value is not taken from the list
        // but fetched by name, so the lookup is tested along with it.
        const char* section = items.data() + i * CFG_LIST_ITEM_SIZE;
        const char* key = section + CFG_LIST_KEY_OFFSET;
        const char* value = cfg.GetValue(section, key);
        // A failed lookup is recorded as a text, so it shows up as a difference in the compared
        // maps instead of making a string from a null pointer.
        out[std::string(section) + "/" + key] = value ? value : "<not found>";
    }
    return out;
}

Entries Parsed(const std::string& text) {
    CConfig cfg;
    EXPECT_EQ(cfg.Parse(text.c_str()), 0);
    return EntriesOf(cfg);
}

// Sets the modified flag without changing the entries, so that a save writes
// what was parsed or loaded.
void Touch(CConfig& cfg) {
    // An empty value removes an entry, so the pair of calls leaves the contents as they were while
    // the flag stays set. The store must not hold key "k" in section "~touch" itself, or that
    // entry would be lost.
    ASSERT_EQ(cfg.SetString("~touch", "k", "1"), 0);
    ASSERT_EQ(cfg.SetString("~touch", "k", ""), 0);
}

class TextTest : public TempFolderTest {
  protected:
    TextTest() : TempFolderTest("cfgsvc_text") {}

    // What a store that parsed text writes when saved.
    std::string Resaved(const std::string& text) {
        // Save writes nothing for an unmodified store, and parsing does not count as a change, so
        // Touch has to come between Parse and Save.
        CConfig cfg;
        EXPECT_EQ(cfg.Parse(text.c_str()), 0);
        Touch(cfg);
        std::string out = At("resaved");
        EXPECT_EQ(cfg.Save(out.c_str()), 0);
        return ReadAll(out);
    }
};

// ---- The parser ----

TEST(ParserLines, EachLineUnderACurrentSection) {
    const std::string v255(255, 'v'), v256(256, 'v');
    // Cases with a doubtful header open with "[s]", so the result tells where the next entry went.
    // A malformed header such as "[a]]" leaves s current and gives s/k, while the empty "[]" is
    // accepted, ends s and leaves no section, so k=v is dropped.
    struct Case {
        const char* what;
        // A value loses one space after "=" and no more: "k =  v" keeps " v", and "k = " is left
        // with an empty value and makes no entry. Keys lose spaces at both ends, but a tab stays,
        // as in "\tk".
        std::string text;
        Entries expected;
    } cases[] = {
        {"text after the bracket", "[a] x\nk=v", {{"a/k", "v"}}},
        {"header trimmed", "[ a b ]\nk=v", {{"a b/k", "v"}}},
        {"two closing brackets", "[s]\n[a]]\nk=v", {{"s/k", "v"}}},
        {"second opening bracket", "[s]\n[[a]\nk=v", {{"s/k", "v"}}},
        {"slash in header", "[s]\n[a/b]\nk=v", {{"s/k", "v"}}},
        {"slash after the bracket", "[s]\n[a] /x\nk=v", {{"s/k", "v"}}},
        {"no closing bracket", "[s]\n[a\nk=v", {{"s/k", "v"}}},
        {"space before the bracket", "[s]\n [a]\nk=v", {{"s/k", "v"}}},
        {"empty header", "[s]\n[]\nk=v", {}},
        {"header of spaces", "[s]\n[   ]\nk=v", {}},
        {"empty header ends at the next", "[]\nk=v\n[t]\nj=w", {{"t/j", "w"}}},
        {"plain", "[s]\nk=v", {{"s/k", "v"}}},
        {"spaced", "[s]\nk = v", {{"s/k", "v"}}},
        {"one space skipped only", "[s]\nk =  v", {{"s/k", " v"}}},
        {"trailing spaces kept", "[s]\nk = v  ", {{"s/k", "v  "}}},
        {"key trimmed", "[s]\n  k  = v", {{"s/k", "v"}}},
        {"only spaces trimmed", "[s]\n\tk = v", {{"s/\tk", "v"}}},
        {"first equals splits", "[s]\nk = a=b", {{"s/k", "a=b"}}},
        {"slash in value", "[s]\nk = a/b", {{"s/k", "a/b"}}},
        {"slash in key", "[s]\na/b = v", {}},
        {"empty key", "[s]\n= v", {}},
        {"key of spaces", "[s]\n   = v", {}},
        {"empty value", "[s]\nk =", {}},
        {"value only the skipped space", "[s]\nk = ", {}},
        {"no equals", "[s]\njust words", {}},
        {"255-byte value", "[s]\nk = " + v255, {{"s/k", v255}}},
        {"256-byte value", "[s]\nk = " + v256, {}},
        {"no comment syntax", "[s]\n; c = 1\n# d\n", {{"s/; c", "1"}}},
        {"entries before first header", "k=v\nj=w\n[s]\ni=x", {{"s/i", "x"}}},
        {"duplicate keeps first", "[s]\nk=1\nk=2\n[t]\n[s]\nk=3", {{"s/k", "1"}}},
        {"section twice merges",
         "[a]\nx=1\n[b]\ny=2\n[a]\nz=3",
         {{"a/x", "1"}, {"a/z", "3"}, {"b/y", "2"}}},
        {"bytes kept as they are", "[\xc3\xa9]\n\xff=\x01\x7f", {{"\xc3\xa9/\xff", "\x01\x7f"}}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.expected) << c.what;
}

TEST(ParserLines, LineEnds) {
    // Two different end characters in a row count as one line end, two equal ones as two with an
    // empty line between, which is ignored. So "\n\r\n" reads as "\n\r" and then "\n", and all
    // eight give the same two entries.
    for (const char* end : {"\r\n", "\n\r", "\n", "\r", "\r\r", "\n\n", "\n\r\n", "\r\n\r\n"}) {
        std::string text = std::string("[s]") + end + "a=1" + end + "b=2" + end;
        EXPECT_EQ(Parsed(text), (Entries{{"s/a", "1"}, {"s/b", "2"}}))
            << "line end " << testing::PrintToString(std::string(end));
    }
    EXPECT_EQ(Parsed("[s]\nk=v"), (Entries{{"s/k", "v"}})) << "last line without an end";
}

TEST(ParserLines, NullOrEmptyTextEmptiesStore) {
    // The cast gives both items of the list one type, without which the loop would not compile.
    // Each text gets a store that already has an entry, so the count of 0 shows that it was
    // emptied.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        CConfig cfg;
        ASSERT_EQ(cfg.Parse("[s]\nk=v"), 0);
        EXPECT_EQ(cfg.Parse(text), 0);
        EXPECT_EQ(cfg.GetList(nullptr, 0), 0);
    }
    CConfig cfg;
    ASSERT_EQ(cfg.Parse("[s]\nk=v\nj=w"), 0);
    ASSERT_EQ(cfg.Parse("[t]\nk=x"), 0);
    EXPECT_EQ(EntriesOf(cfg), (Entries{{"t/k", "x"}})) << "every parse replaces all entries";
}

TEST_F(TextTest, LongLineIsCutAfter1023Bytes) {
    // Shown through the saved text, since cut pieces can make keys too long
    // to look up by name.
    const std::string x1021(1021, 'x'), k1018(1018, 'k');
    // "k=" and 1021 bytes fill the limit of 1023, so what follows is read as a line of its own.
    // The first piece makes no entry either, as its value is longer than 255 bytes. For "rest is
    // an entry" that leaves just "j=w" in section s.
    struct Case {
        const char* what;
        // In "header too long" the first piece is "[" and 1022 letters without a closing bracket,
        // and the second is 78 letters and "]" without "=". Neither is a header or an entry, so s
        // stays current for k.
        std::string line;
        std::string saved;
    } cases[] = {
        {"rest without equals", "k=" + x1021 + std::string(80, 'x'), ""},
        {"rest is an entry", "k=" + x1021 + "j=w", "[s]\nj = w\n\n"},
        {"rest is a header", "k=" + x1021 + "[t]\nm=1", "[t]\nm = 1\n\n"},
        {"rest has an empty key", "k=" + x1021 + "=w", ""},
        {"three pieces", "k=" + x1021 + std::string(1023, 'y') + "z=3", "[s]\nz = 3\n\n"},
        {"header too long", "[" + std::string(1100, 'h') + "]\nk=v", "[s]\nk = v\n\n"},
        // Saved without the spaces around "=", which would make the line too long.
        {"exactly 1023 bytes", k1018 + "=1234\nm=1", "[s]\n" + k1018 + "=1234\nm = 1\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Resaved("[s]\n" + c.line), c.saved) << c.what;
}

// ---- The writer ----

TEST_F(TextTest, WriterBytesForOneEntry) {
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("s", "k", "v"), 0);
    ASSERT_EQ(cfg.Save(At("one.cfg").c_str()), 0);
    // A section is its header, one "key = value" line per entry and an empty line, which also
    // follows the last section.
    EXPECT_EQ(ReadAll(At("one.cfg")), "[s]\nk = v\n\n");
}

TEST_F(TextTest, WriterGroupsBySectionInInsertionOrder) {
    // A section stands where its first remaining entry stands in the order of insertion, and
    // gathers its later entries there: name is set after log/config but is written under net,
    // ahead of log.
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("net", "port", "80"), 0);
    ASSERT_EQ(cfg.SetString("log", "config", "1"), 0);
    ASSERT_EQ(cfg.SetString("net", "name", "a b "), 0);
    ASSERT_EQ(cfg.Save(At("seven.cfg").c_str()), 0);
    EXPECT_EQ(ReadAll(At("seven.cfg")), "[net]\nport = 80\nname = a b \n\n[log]\nconfig = 1\n\n");

    // A removed entry leaves the order; set again it joins at the end, and a
    // changed value keeps its place.
    ASSERT_EQ(cfg.SetString("net", "port", ""), 0);
    // Now the order is log/config, net/name, net/port. Once name is removed below, net's first
    // entry comes after log's, so the two sections change places in the file.
    ASSERT_EQ(cfg.SetString("net", "port", "81"), 0);
    ASSERT_EQ(cfg.SetString("log", "config", "2"), 0);
    ASSERT_EQ(cfg.SetString("net", "name", ""), 0);
    ASSERT_EQ(cfg.Save(At("seven.cfg").c_str()), 0);
    EXPECT_EQ(ReadAll(At("seven.cfg")), "[log]\nconfig = 2\n\n[net]\nport = 81\n\n");
}

TEST_F(TextTest, LongNamesAreSavedWhole) {
    // Longer than the old fixed texts of the writer: a header over 124
    // bytes, an entry line over 1024 bytes, a compound key over 1023 bytes.
    const std::string section(1000, 'S'), key(767, 'K'), value(255, 'V');
    // The entry line is 767 + 1 + 255 = 1023 bytes and just fits; with the spaces it would be
    // 1025. The shorter key further down gives 700 + 3 + 255 = 958 and keeps them.
    std::string saved = Resaved("[" + section + "]\n" + key + "=" + value + "\n");
    // The two spaces around "=" would take the line past the parser's 1023
    // bytes and cut the value at the next load: it is saved without them and
    // reads back whole, as does a shorter one with them.
    EXPECT_EQ(saved, "[" + section + "]\n" + key + "=" + value + "\n\n");
    EXPECT_EQ(Resaved(saved), saved);
    const std::string fits = "[" + section + "]\n" + key.substr(0, 700) + " = " + value + "\n\n";
    EXPECT_EQ(Resaved(fits), fits);
}

TEST_F(TextTest, GoldenFilesKeepOrderWhenEdited) {
    const char* src = getenv("CFGSVC_TEST_SRC");
    ASSERT_NE(src, nullptr);
    const std::string data = std::string(src) + "/data/";

    // The golden input is copied first because Save(nullptr) writes back to the path that was
    // loaded.
    WriteAll(At("edit.cfg"), ReadAll(data + "edit_input.cfg"));
    CConfig cfg;
    ASSERT_EQ(cfg.Load(At("edit.cfg").c_str()), 0);
    ASSERT_EQ(cfg.SetInt("net", "port", 1000), 0);
    ASSERT_EQ(cfg.SetString("log", "level", ""), 0);
    ASSERT_EQ(cfg.SetString("net", "added", "yes"), 0);
    ASSERT_EQ(cfg.SetString("extra", "k", "v"), 0);
    ASSERT_EQ(cfg.Save(nullptr), 0);
    EXPECT_EQ(ReadAll(At("edit.cfg")), ReadAll(data + "edit_expected.cfg"));

    WriteAll(At("messy.cfg"), ReadAll(data + "messy_input.cfg"));
    CConfig messy;
    ASSERT_EQ(messy.Load(At("messy.cfg").c_str()), 0);
    Touch(messy);
    ASSERT_EQ(messy.Save(nullptr), 0);
    EXPECT_EQ(ReadAll(At("messy.cfg")), ReadAll(data + "messy_expected.cfg"));
}

// ---- Round trips ----

TEST_F(TextTest, WrittenEntriesReadBack) {
    struct Set {
        const char *section, *key, *value;
    };
    // A value's own leading spaces survive since the writer adds one space after "=" and the
    // parser takes one away: "  lead" is written with three spaces and read back with two.
    struct Case {
        const char* what;
        std::vector<Set> sets;
        Entries expected;
    } cases[] = {
        {"plain", {{"net", "port", "80"}}, {{"net/port", "80"}}},
        {"leading spaces of value", {{"s", "k", "  lead"}}, {{"s/k", "  lead"}}},
        {"trailing spaces of value", {{"s", "k", "v  "}}, {{"s/k", "v  "}}},
        {"equals and slash in value", {{"s", "k", "a=b/c"}}, {{"s/k", "a=b/c"}}},
        {"other bytes",
         {{"\xc3\xa9t\xc3\xa9", "\tk", "\xff\x01;#"}},
         {{"\xc3\xa9t\xc3\xa9/\tk", "\xff\x01;#"}}},
        {"comment-like key", {{"s", ";k", "v"}}, {{"s/;k", "v"}}},
        {"inner spaces in names", {{"a b", "c d", "v"}}, {{"a b/c d", "v"}}},
        {"brackets inside a key", {{"s", "k[0]", "v"}}, {{"s/k[0]", "v"}}},
        {"equals in a section", {{"a=b", "k", "v"}}, {{"a=b/k", "v"}}},
        // Taken for the compound keys, but the parser ignores the line.
        {"slash in key", {{"s", "b/c", "v"}, {"s", "d", "w"}}, {{"s/d", "w"}}},
    };
    for (const Case& c : cases) {
        CConfig cfg;
        for (const Set& s : c.sets)
            ASSERT_EQ(cfg.SetString(s.section, s.key, s.value), 0) << c.what;
        ASSERT_EQ(cfg.Save(At("trip.cfg").c_str()), 0);
        CConfig back;
        ASSERT_EQ(back.Load(At("trip.cfg").c_str()), 0);
        EXPECT_EQ(EntriesOf(back), c.expected) << c.what;
    }
}

// ---- Save rules ----

TEST_F(TextTest, UnchangedStoreTouchesNoFile) {
    namespace fs = std::filesystem;
    WriteAll(At("bound.cfg"), "[s]\nk=v\n");
    // Two days back, so that a rewrite would show in the time whatever the resolution of the file
    // system's time stamps.
    const fs::file_time_type old = fs::last_write_time(At("bound.cfg")) - std::chrono::hours(48);
    fs::last_write_time(At("bound.cfg"), old);
    CConfig cfg;
    ASSERT_EQ(cfg.Load(At("bound.cfg").c_str()), 0);
    ASSERT_EQ(cfg.Parse("[t]\nj=w"), 0);  // parsing is no change either
    EXPECT_EQ(cfg.Save(nullptr), 0);
    // Naming another path does not force a write: the unmodified store returns 0 and creates no
    // file there.
    EXPECT_EQ(cfg.Save(At("other.cfg").c_str()), 0);
    EXPECT_FALSE(Exists(At("other.cfg")));
    EXPECT_TRUE(fs::last_write_time(At("bound.cfg")) == old);
    EXPECT_EQ(ReadAll(At("bound.cfg")), "[s]\nk=v\n");
}

TEST_F(TextTest, ParseKeepsPendingChanges) {
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("s", "k", "v"), 0);
    // Parse replaces s/k but leaves the modified flag set, so the save goes ahead and writes what
    // was parsed, not what was set.
    ASSERT_EQ(cfg.Parse("[t]\nj=w"), 0);
    ASSERT_EQ(cfg.Save(At("out.cfg").c_str()), 0);
    EXPECT_EQ(ReadAll(At("out.cfg")), "[t]\nj = w\n\n");
}

TEST_F(TextTest, RemovingAllEntriesEmptiesFileAndClearsFlag) {
    WriteAll(At("bound.cfg"), "[s]\nk=v\nj=w\n");
    CConfig cfg;
    ASSERT_EQ(cfg.Load(At("bound.cfg").c_str()), 0);
    ASSERT_EQ(cfg.SetString("s", "k", ""), 0);
    ASSERT_EQ(cfg.SetString("s", "j", ""), 0);
    // The store is empty but modified, so the file is written with no bytes and stays in place.
    // This save clears the flag, and the next one, to another path, returns 0 and creates nothing.
    EXPECT_EQ(cfg.Save(nullptr), 0);
    EXPECT_TRUE(Exists(At("bound.cfg")));
    EXPECT_EQ(ReadAll(At("bound.cfg")), "");
    EXPECT_EQ(cfg.Save(At("again.cfg").c_str()), 0);
    EXPECT_FALSE(Exists(At("again.cfg"))) << "the flag was cleared";
}

TEST_F(TextTest, FailedSaveKeepsFlagAndTargetAndTraces) {
    TraceCapture capture;
    ASSERT_TRUE(capture.Loaded());
    SetTraceEntry(reinterpret_cast<TraceEntry>(capture.Entry()));
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("s", "k", "v"), 0);
    const std::string missing = At("no/such/folder.cfg");
    EXPECT_EQ(cfg.Save(missing.c_str()), CFG_EINVAL);
    EXPECT_EQ(cfg.Save(dir_.c_str()), CFG_EINVAL) << "a folder cannot be replaced";
    // With no path given and none loaded, the trace shows an empty name and the code of a missing
    // file.
    EXPECT_EQ(cfg.Save(nullptr), CFG_EINVAL) << "an unbound store has no file";
    // The trace entry is not tied to cfg, so it is taken out here while capture still exists; the
    // good save at the end then runs without it.
    SetTraceEntry(nullptr);
    const std::string prefix = "File:manage CConfig::SaveConfig(Line:332) open file: ";
    EXPECT_EQ(capture.Take(), (std::vector<CapturedTrace>{
                                  {1, prefix + missing + " fail " + std::to_string(kNoFolder)},
                                  {1, prefix + dir_ + " fail " + std::to_string(kIsFolder)},
                                  {1, prefix + " fail " + std::to_string(kNoFile)},
                              }));
    EXPECT_EQ(Names(dir_), std::set<std::string>{});

    EXPECT_EQ(cfg.Save(At("good.cfg").c_str()), 0) << "the flag stayed set";
    EXPECT_EQ(ReadAll(At("good.cfg")), "[s]\nk = v\n\n");
}

#if defined(_WIN32)

// Windows has no permission bits, and a reader that holds the file open
// keeps it from being replaced (write_failure_test): here the replace alone.
TEST_F(TextTest, SaveReplacesAtomically) {
    WriteAll(At("perm.cfg"), "[old]\nk=v\n");
    CConfig cfg;
    ASSERT_EQ(cfg.Load(At("perm.cfg").c_str()), 0);
    ASSERT_EQ(cfg.SetString("new", "k", "w"), 0);
    ASSERT_EQ(cfg.Save(nullptr), 0);
    EXPECT_EQ(ReadAll(At("perm.cfg")), "[old]\nk = v\n\n[new]\nk = w\n\n");
    EXPECT_EQ(Names(dir_), std::set<std::string>{"perm.cfg"}) << "no temporary file left";
}

#else

TEST_F(TextTest, SaveReplacesAtomicallyKeepingPermissions) {
    for (mode_t mode : {0600, 0644, 0640}) {
        WriteAll(At("perm.cfg"), "[old]\nk=v\n");
        // Set after the write on each round, since from the second round on the file is the one
        // saved before and carries that round's mode.
        ASSERT_EQ(chmod(At("perm.cfg").c_str(), mode), 0);
        // A reader that opened the file before the save keeps the old text whole.
        std::ifstream reader(At("perm.cfg"), std::ios::binary);
        CConfig cfg;
        ASSERT_EQ(cfg.Load(At("perm.cfg").c_str()), 0);
        ASSERT_EQ(cfg.SetString("new", "k", "w"), 0);
        ASSERT_EQ(cfg.Save(nullptr), 0);
        struct stat st {};
        ASSERT_EQ(stat(At("perm.cfg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadAll(At("perm.cfg")), "[old]\nk = v\n\n[new]\nk = w\n\n");
        // Read after the save: the open stream still sees the old text because the save put a new
        // file under the name instead of writing into the old one.
        std::string before{std::istreambuf_iterator<char>(reader),
                           std::istreambuf_iterator<char>()};
        EXPECT_EQ(before, "[old]\nk=v\n");
        EXPECT_EQ(Names(dir_), std::set<std::string>{"perm.cfg"}) << "no temporary file left";
    }
}

#endif

// ---- Load ----

TEST_F(TextTest, LoadPathLimitsAndBinding) {
    // Folders of 100 bytes bring the path to the length wanted.
    auto pathOf = [&](size_t length) {
        // A step adds 101 bytes and is taken while more than 120 are missing, so after it at least
        // 20 remain for the slash and the file name. With a 30-byte dir_ and length 255 the path
        // grows to 131 and 232, and the name gets 22 letters. dir_ must be shorter than length, or
        // the unsigned difference wraps.
        std::string p = dir_;
        while (length - p.size() > 120) p += "/" + std::string(100, 'd');
        EXPECT_EQ(create_path(p.c_str()), 0);
        return p + "/" + std::string(length - p.size() - 1, 'f');
    };
    const std::string p255 = pathOf(255), p256 = pathOf(256);
    ASSERT_EQ(p255.size(), 255u);
    ASSERT_EQ(p256.size(), 256u);
    // Both files exist, so the refusal of the 256-byte path below is due to its length and not to
    // a missing file.
    WriteAll(p255, "[s]\nk=255\n");
    WriteAll(p256, "[s]\nk=256\n");

    CConfig cfg;
    EXPECT_EQ(cfg.Load(p255.c_str()), 0);
    EXPECT_STREQ(cfg.GetValue("s", "k"), "255");
    EXPECT_EQ(cfg.Load(p256.c_str()), CFG_EINVAL);
    EXPECT_EQ(cfg.Load(""), CFG_EINVAL);
    EXPECT_EQ(cfg.Load(nullptr), CFG_EINVAL);
    EXPECT_STREQ(cfg.GetValue("s", "k"), "255") << "refused loads change nothing";
    Touch(cfg);
    ASSERT_EQ(cfg.Save(nullptr), 0);
    EXPECT_EQ(ReadAll(p255), "[s]\nk = 255\n\n") << "the path stayed the 255-byte one";
}

TEST_F(TextTest, LoadOfUnreadableFileKeepsEntriesButTakesPath) {
    CConfig cfg;
    ASSERT_EQ(cfg.Parse("[s]\nk=v"), 0);
    for (const std::string& path : {At("missing.cfg"), dir_}) {
        EXPECT_EQ(cfg.Load(path.c_str()), 0);
        EXPECT_EQ(EntriesOf(cfg), (Entries{{"s/k", "v"}})) << path;
    }
    // The loop ended with the folder as the bound path; loading the missing name again gives
    // Save(nullptr) a path it can create.
    EXPECT_EQ(cfg.Load(At("missing.cfg").c_str()), 0);
    Touch(cfg);
    ASSERT_EQ(cfg.Save(nullptr), 0);
    EXPECT_EQ(ReadAll(At("missing.cfg")), "[s]\nk = v\n\n");

    WriteAll(At("empty.cfg"), "");
    // The store has one entry before this, so the count of 0 shows that the file was found through
    // the backslash and, being readable, replaced the entries. A missing file would have kept
    // them.
    EXPECT_EQ(cfg.Load((dir_ + "\\empty.cfg").c_str()), 0);
    EXPECT_EQ(cfg.GetList(nullptr, 0), 0);
}

TEST_F(TextTest, LoadOfArbitraryBytes) {
    // The three bytes before "[bom]" keep the line from starting with a bracket, so it is no
    // header, and "[s]" becomes the first section. A lone "\r" ends that line.
    std::string bytes = "\xef\xbb\xbf[bom]\n[s]\rk=\x01\x02\xff\r\n";
    bytes += "x=" + std::string(3000, 'x') + "\n";
    bytes += std::string(1020, 'p') + "q=1\n";  // exactly 1023 bytes: a long key
    bytes += std::string(1022, 'p') + "r=2\n";  // cut before "=2": empty key
    bytes += "[t]]\nafter=bad header\n";
    bytes += "mid=before nul";
    // Appended alone, as a string literal would end at it. Parsing stops there, so section u is
    // not seen, yet "mid" just before it is a full entry without a line end.
    bytes += '\0';
    bytes += "\n[u]\nhidden=1\n";
    WriteAll(At("bytes.cfg"), bytes);
    CConfig cfg;
    ASSERT_EQ(cfg.Load(At("bytes.cfg").c_str()), 0);
    EXPECT_EQ(cfg.GetList(nullptr, 0), 4);
    Touch(cfg);
    ASSERT_EQ(cfg.Save(At("out.cfg").c_str()), 0);
    // The long key's line is saved without the spaces around "=", to fit.
    EXPECT_EQ(ReadAll(At("out.cfg")), "[s]\nk = \x01\x02\xff\n" + std::string(1020, 'p') +
                                          "q=1\nafter = bad header\nmid = before nul\n\n");
}

// The rules, written out once more in the plainest way, to check the parser
// against on texts nobody would write by hand.
struct RefEntry {
    std::string section, key, value;
};

// Takes off spaces and no other blanks, so a tab remains; a text of spaces alone becomes empty,
// which the caller treats as no section or no key.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

std::vector<RefEntry> ReferenceParse(const std::string& bytes) {
    std::vector<RefEntry> out;
    std::set<std::string> seen;
    std::string section;
    const size_t n = std::min(bytes.find('\0'), bytes.size());
    size_t pos = 0;
    while (pos < n) {
        std::string line;
        // At 1023 bytes the loop ends without looking at the next byte. A line end right there is
        // thus read as an empty line of its own, and other bytes become the next line.
        while (line.size() < 1023) {
            char c = bytes[pos++];
            if (c == '\r' || c == '\n') {
                // Swallows the partner of a pair: "\n" after "\r" or "\r" after "\n". The same
                // character twice is not a pair and leaves an empty line.
                if (pos < n && bytes[pos] == (c == '\r' ? '\n' : '\r')) ++pos;
                break;
            }
            line += c;
            if (pos >= n) break;
        }
        if (!line.empty() && line[0] == '[') {
            std::string rest = line.substr(1);
            // The counts run over the whole line after the first bracket, text behind the "]"
            // included, which is why "[a] /x" is refused. A refused header leaves section as it
            // was; "[]" makes it empty.
            auto count = [&](char c) { return std::count(rest.begin(), rest.end(), c); };
            if (count('[') == 0 && count(']') == 1 && count('/') == 0)
                section = Trim(rest.substr(0, rest.find(']')));
            continue;
        }
        size_t eq = line.find('=');
        if (section.empty() || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        if (key.find('/') != std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // The space is taken off before the tests for emptiness and length, so "k = " has no value
        // and 255 bytes may follow the space.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        key = Trim(key);
        if (key.empty() || value.empty() || value.size() >= 256) continue;
        // The insert fails for a name already seen, so the first value wins. Joining with "/"
        // cannot mix up two pairs, as neither a section nor a key may contain one.
        if (seen.insert(section + "/" + key).second) out.push_back({section, key, value});
    }
    return out;
}

std::string ReferenceWrite(const std::vector<RefEntry>& entries) {
    std::vector<std::string> order;
    std::map<std::string, std::string> lines;
    for (const RefEntry& e : entries) {
        // Must look before the next line, whose operator[] creates the section's slot. order keeps
        // the sections by first appearance, which the sorted map alone would lose.
        if (!lines.count(e.section)) order.push_back(e.section);
        lines[e.section] += e.key + " = " + e.value + "\n";
    }
    std::string out;
    for (const std::string& s : order) out += "[" + s + "]\n" + lines[s] + "\n";
    return out;
}

TEST_F(TextTest, LoadOfRandomBytesFollowsTheRules) {
    std::mt19937 rng(20240611);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const char* pieces[] = {"[s1]",
                            "[ s2 ]",
                            "[s1",
                            "[a]]",
                            "[[b]",
                            "[c/d]",
                            "[]",
                            " [e]",
                            "[f] tail",
                            "k1=v",
                            "k2 = v w",
                            "k1 = again",
                            "  k3  =  x ",
                            "=v",
                            "k4=",
                            "k5 = ",
                            "a/b=c",
                            "k6=a/b",
                            "\tk7=1",
                            "; k8 = c",
                            "words",
                            "\xc3\xa9=\xff",
                            "k9==",
                            "=",
                            "[",
                            "]",
                            "/",
                            " ",
                            "x"};
    const char* ends[] = {"\n", "\r\n", "\r", "\n\r", "\r\r", "\n\n", ""};
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        int lines = 1 + static_cast<int>(pick(60));
        for (int i = 0; i < lines; ++i) {
            switch (pick(12)) {
                case 0:  // a long run, so that lines get cut
                    // 200 to 1999 copies of one of five characters, so runs of "=", spaces or
                    // brackets can also meet the cut at 1023 bytes.
                    bytes += std::string(200 + pick(1800), "xy= ["[pick(5)]);
                    break;
                case 1:  // a random byte
                    // May be 0, which ends the text for the store and for ReferenceParse alike.
                    bytes += static_cast<char>(pick(256));
                    break;
                default:
                    bytes += pieces[pick(std::size(pieces))];
            }
            bytes += ends[pick(std::size(ends))];
        }
        WriteAll(At("random.cfg"), bytes);
        CConfig cfg;
        ASSERT_EQ(cfg.Load(At("random.cfg").c_str()), 0);
        auto expected = ReferenceParse(bytes);
        ASSERT_EQ(cfg.GetList(nullptr, 0), static_cast<int>(expected.size())) << "round " << round;
        Touch(cfg);
        ASSERT_EQ(cfg.Save(At("random.out").c_str()), 0);
        ASSERT_EQ(ReadAll(At("random.out")), ReferenceWrite(expected)) << "round " << round;
    }
}

// ---- Traces of reading and saving ----

class TextTraceTest : public TextTest {
  protected:
    void SetUp() override {
        TextTest::SetUp();
        ASSERT_TRUE(capture_.Loaded());
        SetTraceEntry(reinterpret_cast<TraceEntry>(capture_.Entry()));
    }
    // The trace entry and the debug switch are not part of the fixture object; reset here, they do
    // not carry over into a later test, and the entry is out before capture_ is destroyed.
    void TearDown() override {
        SetTraceEntry(nullptr);
        SetDebugTrace(false);
        TextTest::TearDown();
    }

    // Loads a file, changes it, saves it, loads a missing file and saves into
    // a missing folder, and returns the traces made.
    std::vector<CapturedTrace> RunSteps() {
        WriteAll(At("t.cfg"), "[s]\nk=v\n");
        CConfig cfg;
        EXPECT_EQ(cfg.Load(At("t.cfg").c_str()), 0);
        EXPECT_EQ(cfg.SetString("s", "k", "w"), 0);
        EXPECT_EQ(cfg.Save(nullptr), 0);
        // Returns 0 for the missing file and still binds the store to it, so the next change is
        // traced under that path while the entry from t.cfg remains.
        EXPECT_EQ(cfg.Load(At("gone.cfg").c_str()), 0);
        EXPECT_EQ(cfg.SetString("s", "k", "x"), 0);
        EXPECT_EQ(cfg.Save(At("no/t.cfg").c_str()), CFG_EINVAL);
        EXPECT_EQ(cfg.Save(At("t.cfg").c_str()), 0);
        return capture_.Take();
    }

    TraceCapture capture_;
};

TEST_F(TextTraceTest, DetailAndFailureTracesWithDebugOn) {
    SetDebugTrace(true);
    const std::string t = At("t.cfg"), gone = At("gone.cfg"), no = At("no/t.cfg");
    // With debug on, an open is traced with its result code whether it succeeds or fails, so a
    // failure gives two traces: the level 4 detail first, then the one of level 2 or 1.
    EXPECT_EQ(RunSteps(),
              (std::vector<CapturedTrace>{
                  {4, "open file to read: " + t + " ret=0"},
                  {4, "read line: [s]"},
                  {4, "read line: k=v"},
                  {4, "InsertCfg s/k = v"},
                  {4, t + " set config: [s]/k=w"},
                  {4, "open file to save: " + t + " ret=0"},
                  {4, "open file to read: " + gone + " ret=" + std::to_string(kNoFile)},
                  {2, "File:manage CConfig::ReadConfig(Line:297) open file " + gone + " error."},
                  {4, gone + " set config: [s]/k=x"},
                  {4, "open file to save: " + no + " ret=" + std::to_string(kNoFolder)},
                  {1, "File:manage CConfig::SaveConfig(Line:332) open file: " + no + " fail " +
                          std::to_string(kNoFolder)},
                  {4, "open file to save: " + t + " ret=0"},
              }));
}

TEST_F(TextTraceTest, OnlyFailureTracesWithDebugOff) {
    SetDebugTrace(false);
    const std::string gone = At("gone.cfg"), no = At("no/t.cfg");
    EXPECT_EQ(RunSteps(),
              (std::vector<CapturedTrace>{
                  {2, "File:manage CConfig::ReadConfig(Line:297) open file " + gone + " error."},
                  {1, "File:manage CConfig::SaveConfig(Line:332) open file: " + no + " fail " +
                          std::to_string(kNoFolder)},
              }));
}

TEST_F(TextTraceTest, ReadLineTracedForEveryLineIncludingEmptyOnes) {
    SetDebugTrace(true);
    CConfig cfg;
    // Four lines, the second and fourth empty. The last "\n" ends the empty fourth line and does
    // not begin a fifth, so no further trace follows.
    ASSERT_EQ(cfg.Parse("[s]\r\n\r\nk=v\n\n"), 0);
    EXPECT_EQ(capture_.Take(), (std::vector<CapturedTrace>{{4, "read line: [s]"},
                                                           {4, "read line: "},
                                                           {4, "read line: k=v"},
                                                           {4, "InsertCfg s/k = v"},
                                                           {4, "read line: "}}));
}

// ---- The parse observer ----

struct Recorder : ParseObserver {
    struct Seen {
        size_t number;
        bool cut;
        LineOutcome outcome;
        std::string section, key;
        bool operator==(const Seen&) const = default;
    };
    void OnLine(const ParsedLine& line) override {
        seen.push_back({line.number, line.cut, line.outcome, std::string(line.section),
                        std::string(line.key)});
    }
    std::vector<Seen> seen;
};

void PrintTo(const Recorder::Seen& s, std::ostream* os) {
    *os << "{line " << s.number << (s.cut ? " cut" : "") << " outcome "
        << static_cast<int>(s.outcome) << " [" << s.section << "] " << s.key << "}";
}

TEST(ParseObserver, ReportsOutcomeOfEachLine) {
    using O = LineOutcome;
    // section is the one current after the line: a refused header still reports s, and "[]"
    // reports an empty one. key is filled where a usable name was found, even if the line was then
    // turned down, as for a duplicate or an empty value, and is empty for "a/b=v".
    struct Row {
        std::string line;
        O outcome;
        const char *section, *key;
    } rows[] = {
        {"x=1", O::NoSection, "", "x"},
        {"[s]", O::Header, "s", ""},
        {"", O::Blank, "s", ""},
        {"k=v", O::Entry, "s", "k"},
        {" k = w", O::Duplicate, "s", "k"},
        {"no equals", O::NoEquals, "s", ""},
        {"[a]]", O::HeaderCloseAgain, "s", ""},
        {"[[a]", O::HeaderOpenAgain, "s", ""},
        {"[a", O::HeaderNoClose, "s", ""},
        {"[a/b]", O::HeaderSlash, "s", ""},
        {"a/b=v", O::KeySlash, "s", ""},
        {"=v", O::EmptyKey, "s", ""},
        {"e=", O::EmptyValue, "s", "e"},
        {"long=" + std::string(256, 'v'), O::ValueTooLong, "s", "long"},
        {"[]", O::Header, "", ""},
        {"k4=v", O::NoSection, "", "k4"},
    };
    std::string text;
    for (const Row& r : rows) text += r.line + "\n";
    CConfig cfg;
    Recorder recorder;
    ASSERT_EQ(cfg.ParseObserved(text.c_str(), &recorder), 0);
    ASSERT_EQ(recorder.seen.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Recorder::Seen& s = recorder.seen[i];
        EXPECT_EQ(s.number, i + 1) << rows[i].line;
        EXPECT_FALSE(s.cut) << rows[i].line;
        EXPECT_EQ(s.outcome, rows[i].outcome) << rows[i].line;
        EXPECT_EQ(s.section, rows[i].section) << rows[i].line;
        EXPECT_EQ(s.key, rows[i].key) << rows[i].line;
    }
    EXPECT_EQ(EntriesOf(cfg), (Entries{{"s/k", "v"}})) << "observing changes no outcome";
}

TEST(ParseObserver, CutLinesShareTheirNumber) {
    using O = LineOutcome;
    std::string text = "[s]\r\n";
    // The first piece is 2 + 1021 = 1023 bytes and "j=w" is the second; both are marked as cut and
    // both carry number 2.
    text += "k=" + std::string(1021, 'x') + "j=w\n";  // line 2: cut into two pieces
    text += "next=1\n";                               // line 3
    text += std::string(1023, 'y') + "\n";            // line 4: exactly full, not cut
    text += std::string(1023, 'z');                   // line 5: full, last of the text
    CConfig cfg;
    Recorder recorder;
    ASSERT_EQ(cfg.ParseObserved(text.c_str(), &recorder), 0);
    EXPECT_EQ(recorder.seen, (std::vector<Recorder::Seen>{
                                 {1, false, O::Header, "s", ""},
                                 {2, true, O::ValueTooLong, "s", "k"},
                                 {2, true, O::Entry, "s", "j"},
                                 {3, false, O::Entry, "s", "next"},
                                 {4, false, O::NoEquals, "s", ""},
                                 {4, false, O::Blank, "s", ""},  // the line end after the limit
                                 {5, false, O::NoEquals, "s", ""},
                             }));
}

}  // namespace
