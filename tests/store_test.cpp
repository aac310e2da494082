// The store object: name and value limits, the modified flag, the typed
// accessors, the sorted list, the exports for free-standing stores, and use
// from several threads.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cfgsvc.h"
#include "config.h"
#include "temp_folder_test.h"
#include "test_files.h"
#include "trace.h"
#include "trace_capture.h"

namespace {

// Lets a test tell a save that wrote a file from one that had nothing to write, as both return 0.
bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

class StoreTest : public TempFolderTest {
  protected:
    StoreTest() : TempFolderTest("cfgsvc_store") {}

    // Whether the store has unsaved changes. Saving is the only way to see
    // the flag from outside, so this clears it.
    bool TakeModified(CConfig& cfg) {
        // Each call takes a new name: a probe left by an earlier call would look like a write by
        // this one. Save skips the file when nothing has changed, so the file's presence is the
        // flag.
        std::string probe = At("probe" + std::to_string(probes_++));
        EXPECT_EQ(cfg.Save(probe.c_str()), 0);
        return Exists(probe);
    }

    int probes_ = 0;
};

struct Item {
    std::string section, key;
    bool operator==(const Item&) const = default;
};

// Reads the list into Items for comparison. GetList returns the count of all entries even when
// fewer fit, so the loop stops at the smaller number: with 4 entries and a capacity of 3 it reads
// 3. Each name is read up to its terminator, so bytes after it don't matter.
std::vector<Item> ListOf(CConfig& cfg, int capacity) {
    std::vector<char> items(static_cast<size_t>(capacity) * CFG_LIST_ITEM_SIZE);
    int count = cfg.GetList(items.data(), capacity);
    std::vector<Item> out;
    for (int i = 0; i < std::min(count, capacity); ++i) {
        const char* item = items.data() + i * CFG_LIST_ITEM_SIZE;
        out.push_back({item, item + CFG_LIST_KEY_OFFSET});
    }
    return out;
}

// googletest finds this operator through Item's namespace and uses it to print lists that differ.
std::ostream& operator<<(std::ostream& os, const Item& item) {
    return os << item.section << "/" << item.key;
}

// ---- Names and values ----

TEST_F(StoreTest, NameAndValueLimits) {
    CConfig cfg;
    // The limit is on section and key together, 126 characters, or 127 with the slash that joins
    // them. How they are divided doesn't matter: 63 + 63, 1 + 125 and 125 + 1 all pass. The value
    // has a limit of its own, 255.
    const std::string s63(63, 's');
    struct Case {
        std::string section, key, value;
        int result;
    } cases[] = {
        {s63, std::string(63, 'k'), "v", 0},           // together 126
        {s63, std::string(64, 'k'), "v", CFG_EINVAL},  // together 127
        {"s", std::string(125, 'k'), "v", 0},
        {std::string(125, 's'), "k", "v", 0},
        {"s", std::string(126, 'k'), "v", CFG_EINVAL},
        {"val", "max", std::string(255, 'v'), 0},
        {"val", "over", std::string(256, 'v'), CFG_EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.section.size()) + "+" + std::to_string(c.key.size()) +
                     " value " + std::to_string(c.value.size()));
        EXPECT_EQ(cfg.SetString(c.section.c_str(), c.key.c_str(), c.value.c_str()), c.result);
        const char* got = cfg.GetValue(c.section.c_str(), c.key.c_str());
        if (c.result == 0) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got, c.value);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
    // Four of the seven cases were accepted, each under another name. The refused ones left no
    // entry behind.
    EXPECT_EQ(cfg.GetList(nullptr, 0), 4);
}

TEST_F(StoreTest, RefusedSetChangesNothing) {
    CConfig cfg;
    // Set twice: an update of a present entry checks its names once only.
    ASSERT_EQ(cfg.SetString("s", "k", "first"), 0);
    ASSERT_EQ(cfg.SetString("s", "k", "keep"), 0);
    // Clears the flag after the two accepted sets, so that the check further down sees only what
    // the refused calls did.
    ASSERT_TRUE(TakeModified(cfg));
    // The rows with an empty value would be removals. Names are checked for these too, so a bad
    // name gives CFG_EINVAL rather than the 0 that removing an absent entry gives.
    struct Case {
        const char *section, *key, *value;
    } cases[] = {
        {nullptr, "k", "v"},
        {"s", nullptr, "v"},
        {"s", "k", nullptr},
        {"", "k", "v"},
        {"s", "", "v"},
        {"a/b", "k", "v"},
        {"s\n", "k", "v"},
        {"s", "k\r", "v"},
        {"s", "k", "v\n"},
        {"s", "k", "a\rb"},
        {"s\r\n", "k", ""},
        {"/", "k", "v"},
        // Names the file would give back as others, or not at all.
        {"sec]x", "k", "v"},
        {"[b", "k", "v"},
        {"a]", "k", ""},
        {" s", "k", "v"},
        {"s ", "k", "v"},
        {"   ", "k", "v"},
        {"s", "k=eq", "v"},
        {"s", "=", "v"},
        {"s", "[h]", "v"},
        {"s", "[x/y", "v"},
        {"s", " k", "v"},
        {"s", "k ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cfg.SetString(c.section, c.key, c.value), CFG_EINVAL)
            << (c.section ? c.section : "null") << "/" << (c.key ? c.key : "null");
    }
    // The typed setters keep the same name rules as SetString.
    EXPECT_EQ(cfg.SetInt("", "k", 1), CFG_EINVAL);
    EXPECT_EQ(cfg.SetInt("s", "k=eq", 1), CFG_EINVAL);
    EXPECT_EQ(cfg.SetDouble("a/b", "k", 1.0), CFG_EINVAL);
    EXPECT_STREQ(cfg.GetValue("s", "k"), "keep");
    EXPECT_EQ(cfg.GetList(nullptr, 0), 1);
    EXPECT_FALSE(TakeModified(cfg));

    // A file may hold a name that SetString refuses; it stays refused.
    ASSERT_EQ(cfg.Parse("[p]\n [k = parsed\n"), 0);
    // Parse dropped the space before the key and stored it as "[k". The second round shows that
    // one refused try doesn't let the name through on the next.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(cfg.SetString("p", "[k", "v"), CFG_EINVAL);
    EXPECT_STREQ(cfg.GetValue("p", "[k"), "parsed");
}

// Section and key are joined by a slash into one compound key, so "a" + "b/c" and "a/b" + "c" both
// form "a/b/c". Lookups accept either split. SetString refuses a slash in the section, even where
// the entry exists, so an entry can be written by one split only.
TEST_F(StoreTest, SlashInKeyIsFoundThroughSectionWithSlash) {
    CConfig cfg;
    EXPECT_EQ(cfg.SetString("a/b", "c", "v"), CFG_EINVAL);
    EXPECT_EQ(cfg.SetString("a", "b/c", "first"), 0);
    EXPECT_EQ(cfg.SetString("a", "b/c", "v"), 0);
    EXPECT_EQ(cfg.SetString("a/b", "c", "x"), CFG_EINVAL) << "refused by its other name too";
    EXPECT_STREQ(cfg.GetValue("a", "b/c"), "v");
    EXPECT_STREQ(cfg.GetValue("a/b", "c"), "v") << "a/b + c forms the same compound key";
    char buffer[CFG_VALUE_SIZE];
    EXPECT_EQ(cfg.GetString("a/b", "c", buffer), 0);
    // The list splits the compound key at its first slash, which gives back the names it was set
    // with.
    EXPECT_EQ(ListOf(cfg, 4), (std::vector<Item>{{"a", "b/c"}}));
}

TEST_F(StoreTest, NamesAreCaseSensitiveAndUntrimmed) {
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("Log", "Key", "v"), 0);
    EXPECT_STREQ(cfg.GetValue("Log", "Key"), "v");
    EXPECT_EQ(cfg.GetValue("log", "Key"), nullptr);
    EXPECT_EQ(cfg.GetValue("Log ", "Key"), nullptr);
    EXPECT_EQ(cfg.GetValue(" Log", "Key"), nullptr);
    EXPECT_EQ(cfg.GetValue("Log", "key"), nullptr);
    ASSERT_EQ(cfg.SetString("L og", "K ey", " v "), 0) << "inner spaces belong to the names";
    EXPECT_STREQ(cfg.GetValue("L og", "K ey"), " v ");
    EXPECT_EQ(cfg.GetValue("Log", "Key "), nullptr) << "a name SetString refuses finds nothing";
}

TEST_F(StoreTest, ModifiedFlagFollowsRealChanges) {
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("s", "k", "v"), 0);
    ASSERT_TRUE(TakeModified(cfg));
    // The steps build on each other: each starts from the value the last one left and from a flag
    // that TakeModified has just cleared. So "k" goes from "v" to "w", is removed, and is new
    // again in the last step.
    struct Step {
        const char *key, *value;
        bool modified;
        const char* after;  // value afterwards, or null when absent
    } steps[] = {
        {"k", "v", false, "v"},          // the same value
        {"absent", "", false, nullptr},  // removing what is not there
        {"k", "w", true, "w"},           // a change
        {"k", "", true, nullptr},        // removal
        {"k", "v", true, "v"},           // added again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + "=" + s.value);
        EXPECT_EQ(cfg.SetString("s", s.key, s.value), 0);
        if (s.after)
            EXPECT_STREQ(cfg.GetValue("s", s.key), s.after);
        else
            EXPECT_EQ(cfg.GetValue("s", s.key), nullptr);
        // This comes last in the step because it clears the flag. An expected false also means
        // that no probe file was written.
        EXPECT_EQ(TakeModified(cfg), s.modified);
    }
}

// ---- Getters ----

TEST_F(StoreTest, GetStringResults) {
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("s", "k", "value"), 0);
    EXPECT_EQ(cfg.GetString("s", "k", nullptr), CFG_EINVAL) << "even when the value exists";

    char buffer[CFG_VALUE_SIZE];
    // The filler shows which bytes GetString writes. Comparing six bytes, not five, includes the
    // terminator in the check.
    memset(buffer, 'Z', sizeof buffer);
    ASSERT_EQ(cfg.GetString("s", "k", buffer), 0);
    EXPECT_EQ(std::string(buffer, 6), std::string("value\0", 6));

    // Together with "s" this key has 128 characters, too many to be stored. A lookup reports such
    // names, and null or empty ones, as not found; here CFG_EINVAL is kept for a null buffer.
    const std::string tooLong(127, 'k');
    struct Case {
        const char *section, *key;
    } missing[] = {{"s", "other"}, {"", "k"}, {"s", ""}, {nullptr, "k"}, {"s", tooLong.c_str()}};
    for (const Case& c : missing) {
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(cfg.GetString(c.section, c.key, buffer), CFG_ENOTFOUND);
        EXPECT_EQ(buffer[0], 'Z') << "the buffer is left untouched";
    }
}

TEST_F(StoreTest, TypedAccessors) {
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("n", "mixed", "12abc"), 0);
    ASSERT_EQ(cfg.SetString("n", "word", "abc"), 0);
    ASSERT_EQ(cfg.SetString("n", "spaced", "  -7"), 0);
    ASSERT_EQ(cfg.SetString("n", "real", "2.5"), 0);
    // GetInt skips leading spaces and reads digits up to the first other character, so "12abc"
    // gives 12 and "2.5" gives 2. An absent entry, a bad name and a text without a number all give
    // 0, which a caller can't tell from a stored 0.
    EXPECT_EQ(cfg.GetInt("n", "mixed"), 12);
    EXPECT_EQ(cfg.GetInt("n", "word"), 0);
    EXPECT_EQ(cfg.GetInt("n", "spaced"), -7);
    EXPECT_EQ(cfg.GetInt("n", "absent"), 0);
    EXPECT_EQ(cfg.GetInt("", "mixed"), 0);
    EXPECT_EQ(cfg.GetDouble("n", "real"), 2.5);
    EXPECT_EQ(cfg.GetDouble("n", "absent"), 0.0);
    EXPECT_EQ(cfg.GetInt("n", "real"), 2);

    // The two ends of the int range must survive the way to text and back.
    struct IntCase {
        int value;
        const char* text;
    } ints[] = {{0, "0"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const IntCase& c : ints) {
        EXPECT_EQ(cfg.SetInt("i", "k", c.value), 0);
        EXPECT_STREQ(cfg.GetValue("i", "k"), c.text) << "0 is stored, not a removal";
        EXPECT_EQ(cfg.GetInt("i", "k"), c.value);
    }

    EXPECT_EQ(cfg.SetDouble("d", "half", 0.5), 0);
    EXPECT_STREQ(cfg.GetValue("d", "half"), "0.50000000");
    // GetInt reads the stored text "0.50000000" and stops at the point; nothing is rounded.
    EXPECT_EQ(cfg.GetInt("d", "half"), 0);
    EXPECT_EQ(cfg.GetDouble("d", "half"), 0.5);
    EXPECT_EQ(cfg.SetDouble("d", "neg", -1234.125), 0);
    EXPECT_STREQ(cfg.GetValue("d", "neg"), "-1234.12500000");
}

TEST_F(StoreTest, SetDoubleKeepsWholeNumberUpTo255Characters) {
    CConfig cfg;
    char expected[400];
    // The expected text comes from the same format, as the double nearest to 1e30 is not exactly
    // that number and its digits show it. It has 31 digits, a point and 8 decimals, 40 characters
    // in all.
    snprintf(expected, sizeof expected, "%.8lf", 1e30);
    ASSERT_GT(strlen(expected), 31u) << "longer than the old 32-byte text";
    EXPECT_EQ(cfg.SetDouble("d", "big", 1e30), 0);
    EXPECT_STREQ(cfg.GetValue("d", "big"), expected);
    EXPECT_EQ(cfg.GetDouble("d", "big"), 1e30);

    snprintf(expected, sizeof expected, "%.8lf", -1e200);  // 210 characters
    EXPECT_EQ(cfg.SetDouble("d", "neg", -1e200), 0);
    EXPECT_STREQ(cfg.GetValue("d", "neg"), expected);

    EXPECT_EQ(cfg.SetDouble("d", "huge", 1e300), CFG_EINVAL) << "310 characters";
    EXPECT_EQ(cfg.GetValue("d", "huge"), nullptr);
    // The same refusal on an entry that exists: the minus sign makes it 311 characters, and the
    // old value has to stay.
    EXPECT_EQ(cfg.SetDouble("d", "big", -1e300), CFG_EINVAL);
    EXPECT_EQ(cfg.GetDouble("d", "big"), 1e30) << "a refused number changes nothing";
}

TEST_F(StoreTest, ValueAddressStaysAndShowsUpdates) {
    CConfig cfg;
    ASSERT_EQ(cfg.SetString("s", "k", "first"), 0);
    // The address is taken once and then read after each update without another GetValue. This
    // works because an update writes into the entry's own buffer, be the new text longer or
    // shorter.
    const char* text = cfg.GetValue("s", "k");
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(cfg.SetString("s", "k", "second, longer"), 0);
    EXPECT_STREQ(text, "second, longer");
    ASSERT_EQ(cfg.SetString("s", "k", "3"), 0);
    EXPECT_STREQ(text, "3");

    // Many entries added and most removed again: the map grows and drops
    // its holes, yet the value buffer stays where it is.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(cfg.SetString("fill", std::to_string(i).c_str(), "x"), 0);
    for (int i = 0; i < 1990; ++i)
        ASSERT_EQ(cfg.SetString("fill", std::to_string(i).c_str(), ""), 0);
    EXPECT_EQ(cfg.GetValue("s", "k"), text);
    EXPECT_STREQ(text, "3");
    // Ten "fill" entries, 1990 to 1999, are left, and "s/k" makes eleven. The two lookups below
    // check one that stayed and one that was removed.
    EXPECT_EQ(cfg.GetList(nullptr, 0), 11);
    EXPECT_STREQ(cfg.GetValue("fill", "1995"), "x");
    EXPECT_EQ(cfg.GetValue("fill", "5"), nullptr);
}

// ---- List ----

TEST_F(StoreTest, ListSortsAllItemsWhenThereIsRoom) {
    CConfig cfg;
    for (const char* k : {"b/x", "a/y", "a/x"}) {
        // The first character of each text is the section, and the key starts after the slash at k
        // + 2. The entries go in out of order, so a list in order of insertion would fail.
        std::string s(k, 1);
        ASSERT_EQ(cfg.SetString(s.c_str(), k + 2, "1"), 0);
    }
    // A capacity of exactly the number of entries still counts as room for all.
    EXPECT_EQ(ListOf(cfg, 3), (std::vector<Item>{{"a", "x"}, {"a", "y"}, {"b", "x"}}));
    EXPECT_EQ(ListOf(cfg, 10).size(), 3u);
}

TEST_F(StoreTest, ListOrderIsUnsignedBytesWithShorterPrefixFirst) {
    CConfig cfg;
    const char* names[][2] = {{"\xe9t\xe9", "k"}, {"z", "k"}, {"ab", "k"},    {"a", "k2"},
                              {"a", "k"},         {"a", "K"}, {"a", "k\x80"}, {"abc", "k"}};
    // The names go in unsorted. Compared as signed characters, \xe9 and \x80 would be negative and
    // come before the letters; as unsigned bytes they come after them. "K" precedes "k" for the
    // same reason, being the smaller byte.
    for (auto& n : names) ASSERT_EQ(cfg.SetString(n[0], n[1], "v"), 0);
    EXPECT_EQ(ListOf(cfg, 8), (std::vector<Item>{{"a", "K"},
                                                 {"a", "k"},
                                                 {"a", "k2"},
                                                 {"a", "k\x80"},
                                                 {"ab", "k"},
                                                 {"abc", "k"},
                                                 {"z", "k"},
                                                 {"\xe9t\xe9", "k"}}));
}

TEST_F(StoreTest, CutListHoldsFirstEntriesSortedAmongThemselves) {
    CConfig cfg;
    // Inserted in falling order, so that the order of insertion and the sorted order differ. With
    // room for two, GetList takes the first two inserted, z and y, and sorts only these, which
    // gives y, z. It does not pick the two smallest, w and x.
    for (const char* s : {"z", "y", "x", "w"}) ASSERT_EQ(cfg.SetString(s, "k", "v"), 0);
    std::vector<char> items(4 * CFG_LIST_ITEM_SIZE, '\x55');
    EXPECT_EQ(cfg.GetList(items.data(), 2), 4) << "the full count tells the list was cut";
    EXPECT_STREQ(items.data(), "y");
    EXPECT_STREQ(items.data() + CFG_LIST_KEY_OFFSET, "k");
    EXPECT_STREQ(items.data() + CFG_LIST_ITEM_SIZE, "z");
    // "y" and its terminator take bytes 0 and 1, so byte 2 is the first that must keep the filler.
    EXPECT_EQ(items[2], '\x55') << "bytes after a terminator are left as they were";
    EXPECT_EQ(items[CFG_LIST_KEY_OFFSET + 2], '\x55');
    EXPECT_EQ(items[2 * CFG_LIST_ITEM_SIZE], '\x55') << "nothing written past capacity";

    // Without room the call only counts. A negative capacity must not be taken for a huge unsigned
    // one.
    for (int capacity : {0, -1, INT_MIN}) {
        std::vector<char> untouched(CFG_LIST_ITEM_SIZE, '\x55');
        EXPECT_EQ(cfg.GetList(untouched.data(), capacity), 4);
        EXPECT_EQ(untouched, std::vector<char>(CFG_LIST_ITEM_SIZE, '\x55'));
    }
    // A null buffer asks for the count alone, whatever the capacity says.
    EXPECT_EQ(cfg.GetList(nullptr, 100), 4);
    // Removing one entry takes it out of the order; the next one joins at the end.
    ASSERT_EQ(cfg.SetString("y", "k", ""), 0);
    ASSERT_EQ(cfg.SetString("a", "k", "v"), 0);
    // The order of insertion is now z, x, w, a. Three fit, so "a" is left out although it would
    // sort first.
    EXPECT_EQ(ListOf(cfg, 3), (std::vector<Item>{{"w", "k"}, {"x", "k"}, {"z", "k"}}));
}

TEST_F(StoreTest, ListCutsLongParsedNamesTo127Bytes) {
    CConfig cfg;
    // SetString would refuse these names, 500 characters together, but Parse takes them. So
    // GetList can't count on short names and has to cut each to its field: 127 bytes and a
    // terminator.
    const std::string section(200, 's'), key(300, 'k');
    ASSERT_EQ(cfg.Parse(("[" + section + "]\n" + key + " = v\n").c_str()), 0);
    auto items = std::make_unique<char[]>(CFG_LIST_ITEM_SIZE);  // exact: overruns show
    ASSERT_EQ(cfg.GetList(items.get(), 1), 1);
    EXPECT_EQ(std::string(items.get()), section.substr(0, 127));
    EXPECT_EQ(std::string(items.get() + CFG_LIST_KEY_OFFSET), key.substr(0, 127));
}

// ---- Exports for free-standing stores ----

TEST_F(StoreTest, ExportsRefuseNullStore) {
    IConfig* none = nullptr;
    char buffer[CFG_VALUE_SIZE] = {};
    EXPECT_EQ(create_iconfig(nullptr), CFG_EINVAL);
    EXPECT_EQ(release_iconfig(nullptr), CFG_EINVAL);
    EXPECT_EQ(IConfig_Load(none, At("x").c_str()), CFG_EINVAL);
    EXPECT_EQ(IConfig_Save(none, At("x").c_str()), CFG_EINVAL);
    EXPECT_EQ(IConfig_Parse(none, "[s]\nk=v"), CFG_EINVAL);
    EXPECT_EQ(IConfig_SetString(none, "s", "k", "v"), CFG_EINVAL);
    EXPECT_EQ(IConfig_GetString(none, "s", "k", buffer), CFG_EINVAL);
    EXPECT_EQ(IConfig_SetInt(none, "s", "k", 1), CFG_EINVAL);
    // The number getters have no code for an error, so a null store gives 0, the same as an absent
    // entry.
    EXPECT_EQ(IConfig_GetInt(none, "s", "k"), 0);
    EXPECT_EQ(IConfig_SetDouble(none, "s", "k", 1.0), CFG_EINVAL);
    EXPECT_EQ(IConfig_GetDouble(none, "s", "k"), 0.0);
    EXPECT_EQ(IConfig_GetList(none, buffer), CFG_EINVAL);
    // Neither the load nor the save on a null store may have made the file.
    EXPECT_FALSE(Exists(At("x")));
}

TEST_F(StoreTest, ExportsForwardToStore) {
    IConfig* cfg = nullptr;
    ASSERT_EQ(create_iconfig(&cfg), 0);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(IConfig_Parse(cfg, "[s]\nk = v\nn = 4\nd = 1.5\n"), 0);
    char buffer[CFG_VALUE_SIZE];
    EXPECT_EQ(IConfig_GetString(cfg, "s", "k", buffer), 0);
    EXPECT_STREQ(buffer, "v");
    EXPECT_EQ(IConfig_GetInt(cfg, "s", "n"), 4);
    EXPECT_EQ(IConfig_GetDouble(cfg, "s", "d"), 1.5);
    EXPECT_EQ(IConfig_SetInt(cfg, "s", "n", 5), 0);
    EXPECT_EQ(IConfig_SetDouble(cfg, "s", "d", 0.25), 0);
    EXPECT_EQ(IConfig_SetString(cfg, "t", "k", "w"), 0);
    // The store's own error code comes back through the export unchanged.
    EXPECT_EQ(IConfig_SetString(cfg, "t/u", "k", "w"), CFG_EINVAL);
    std::vector<char> items(CFG_LIST_ITEM_SIZE, '\x55');
    // This export takes no capacity, so it can't know how much room the caller has. It returns the
    // count and leaves the buffer alone.
    EXPECT_EQ(IConfig_GetList(cfg, items.data()), 4);
    EXPECT_EQ(items, std::vector<char>(CFG_LIST_ITEM_SIZE, '\x55')) << "counts only";
    EXPECT_EQ(IConfig_Save(cfg, At("out.cfg").c_str()), 0);
    // Save keeps the order of insertion, with the updated n and d in their old places and the new
    // section at the end. A blank line follows each section.
    EXPECT_EQ(ReadAll(At("out.cfg")), "[s]\nk = v\nn = 5\nd = 0.25000000\n\n[t]\nk = w\n\n");
    EXPECT_EQ(IConfig_Load(cfg, ""), CFG_EINVAL);
    EXPECT_EQ(IConfig_Load(cfg, At("out.cfg").c_str()), 0);
    // The store is gone after this call, so cfg must not be used again.
    EXPECT_EQ(release_iconfig(cfg), 0);
}

TEST_F(StoreTest, ReleaseWritesChangesToLoadedFile) {
    WriteAll(At("bound.cfg"), "[a]\nk = 1\nj = 2\n");
    IConfig* cfg = nullptr;
    ASSERT_EQ(create_iconfig(&cfg), 0);
    ASSERT_EQ(IConfig_Load(cfg, At("bound.cfg").c_str()), 0);
    // The file is not written here. Load has tied the store to it, and the release saves to that
    // path because there is a change.
    ASSERT_EQ(IConfig_SetString(cfg, "a", "k", "changed"), 0);
    EXPECT_EQ(release_iconfig(cfg), 0);
    EXPECT_EQ(ReadAll(At("bound.cfg")), "[a]\nk = changed\nj = 2\n\n");
}

TEST_F(StoreTest, ReleaseLeavesUnchangedFileUntouched) {
    namespace fs = std::filesystem;
    // Save would write none of this the same way: the comment line, the CRLF, the missing spaces
    // around "=" and the extra blank lines. Any rewrite would therefore show in the content.
    const std::string text = "; hand written\r\n[a]\nk=1\n\n\n";
    WriteAll(At("bound.cfg"), text);
    // An old time shows a rewrite; a second name for the file shows a
    // replacement by another file.
    const fs::file_time_type old = fs::last_write_time(At("bound.cfg")) - std::chrono::hours(48);
    fs::last_write_time(At("bound.cfg"), old);
    fs::create_hard_link(At("bound.cfg"), At("same.cfg"));

    IConfig* cfg = nullptr;
    ASSERT_EQ(create_iconfig(&cfg), 0);
    ASSERT_EQ(IConfig_Load(cfg, At("bound.cfg").c_str()), 0);
    ASSERT_EQ(IConfig_SetString(cfg, "a", "k", "1"), 0);  // equal: no change
    EXPECT_EQ(release_iconfig(cfg), 0);

    // Three different traces of a write are checked: the time for a write in place, the shared
    // identity with the hard link for a replaced file, and the bytes for a changed content.
    EXPECT_TRUE(fs::last_write_time(At("bound.cfg")) == old);
    EXPECT_TRUE(fs::equivalent(At("bound.cfg"), At("same.cfg")));
    EXPECT_EQ(ReadAll(At("bound.cfg")), text);
}

TEST_F(StoreTest, ReleaseOfUnboundChangedStoreFailsItsSaveQuietly) {
    TraceCapture capture;
    ASSERT_TRUE(capture.Loaded());
    SetTraceEntry(reinterpret_cast<TraceEntry>(capture.Entry()));
    IConfig* cfg = nullptr;
    ASSERT_EQ(create_iconfig(&cfg), 0);
    // The store has a change but was never loaded from a file, so the save on release has nowhere
    // to go. The release still returns 0, and the trace is the only sign of the loss.
    ASSERT_EQ(IConfig_SetString(cfg, "s", "k", "lost"), 0);
    EXPECT_EQ(release_iconfig(cfg), 0);
    // The trace entry is global and belongs to this test's capture, so it is taken back before the
    // capture goes away.
    SetTraceEntry(nullptr);
    EXPECT_EQ(capture.Take(),
              (std::vector<CapturedTrace>{
                  {1, "File:manage CConfig::SaveConfig(Line:332) open file:  fail 2"}}));
}

// ---- Several threads on one store ----

TEST_F(StoreTest, ThreadsShareOneStore) {
    CConfig cfg;
    // The file isn't there yet, which Load accepts. It ties the store to the path, and that is
    // what Save(nullptr) in the threads needs.
    ASSERT_EQ(cfg.Load(At("shared.cfg").c_str()), 0);
    TraceCapture capture;
    SetTraceEntry(reinterpret_cast<TraceEntry>(capture.Entry()));
    SetDebugTrace(true);  // the traces run under the store's lock too
    constexpr int kThreads = 6, kRounds = 600, kKeys = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string section = "t" + std::to_string(t);
            // Each thread writes only its own section and reads its neighbour's, the last one that
            // of thread 0. So reads meet writes, yet every section has one writer and its final
            // values are known.
            std::string other = "t" + std::to_string((t + 1) % kThreads);
            // Room for 16 items, while the six sections grow to more than 120 entries, so the
            // lists are mostly cut.
            std::vector<char> items(16 * CFG_LIST_ITEM_SIZE);
            char buffer[CFG_VALUE_SIZE];
            for (int i = 0; i < kRounds; ++i) {
                std::string key = "k" + std::to_string(i % kKeys);
                EXPECT_EQ(cfg.SetInt(section.c_str(), key.c_str(), i), 0);
                EXPECT_EQ(cfg.SetDouble(section.c_str(), "d", i * 0.5), 0);
                if (i % 7 == 0) {
                    // Multiples of 7 are even and odd in turn, so the entry is set at 0, removed
                    // at 7, set again at 14. The last one, 595, is odd and leaves it removed.
                    EXPECT_EQ(cfg.SetString(section.c_str(), "gone", i % 2 ? "" : "x"), 0);
                }
                int got = cfg.GetString(other.c_str(), key.c_str(), buffer);
                // The neighbour may not have written this key yet, so not found is as good as a
                // value. Anything else is an error.
                EXPECT_TRUE(got == 0 || got == CFG_ENOTFOUND);
                (void)cfg.GetInt(other.c_str(), "d");
                if (i % 50 == 0) {
                    // The thread has already set entries of its own in this round, so the list
                    // can't be empty.
                    EXPECT_GE(cfg.GetList(items.data(), 16), 1);
                }
                if (i % 150 == 0) {
                    EXPECT_EQ(cfg.Save(nullptr), 0);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Tracing is switched off only after the joins, since a thread still running could call into
    // the capture.
    SetDebugTrace(false);
    SetTraceEntry(nullptr);
    EXPECT_FALSE(capture.Take().empty());

    for (int t = 0; t < kThreads; ++t) {
        std::string section = "t" + std::to_string(t);
        for (int k = 0; k < kKeys; ++k) {
            // The last round that wrote key k: for k = 7 it is 600 - 20 + 7 = 587, and 587 % 20 is
            // 7.
            int last = kRounds - kKeys + k;
            EXPECT_EQ(cfg.GetInt(section.c_str(), ("k" + std::to_string(k)).c_str()), last);
        }
        EXPECT_EQ(cfg.GetDouble(section.c_str(), "d"), (kRounds - 1) * 0.5);
    }
    EXPECT_EQ(cfg.Save(nullptr), 0);
    CConfig reread;
    ASSERT_EQ(reread.Load(At("shared.cfg").c_str()), 0);
    // Each section ends with 20 keys and "d", so both stores should count 6 * 21 = 126 entries.
    EXPECT_EQ(reread.GetList(nullptr, 0), cfg.GetList(nullptr, 0));
    EXPECT_EQ(reread.GetInt("t3", "k7"), cfg.GetInt("t3", "k7"));
}

}  // namespace
