// cfgtool's in-place editor on small files of the kinds people keep: every
// edit is checked byte for byte, so that an untouched line that moves or
// changes shows.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "file_edit.h"

namespace {

using Kind = Edit::Kind;

// A unit file: comments, a commented-out setting (which this format reads
// as an entry: it has no comments) and blank lines between sections.
const std::string kUnit =
    "# A unit written by hand\n"
    "[Unit]\n"
    "Description=Cache daemon\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/bin/cached --port 11211\n"
    "Restart=on-failure\n"
    "; Restart=always\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// From another system: a byte-order mark, CR LF, a repeated key and no line
// end after the last line.
const std::string kWindows =
    "\xEF\xBB\xBF; written elsewhere\r\n"
    "[paths]\r\n"
    "root = C:\\data\r\n"
    "root = D:\\old\r\n"
    "\r\n"
    "[ui]\r\n"
    "theme = dark";

// CR alone ends each line.
const std::string kOldMac = "[a]\rk = 1\r\r[b]\rk = 2\r";

// Lines the library ignores or reads otherwise than they look: a setting
// before the first section, an ignored header whose entries land in the
// section before it, an indented line, and a section that comes twice.
const std::string kOdd =
    "orphan = 1\n"
    "[main]\n"
    "name = x\n"
    "[bad/header]\n"
    "after = 2\n"
    "  indented text\n"
    "[other]\n"
    "o = 1\n"
    "[main]\n"
    "second = y\n"
    "# trailing note\n";

const std::string kBeforeNul = "[s]\nk = 1\n";

struct Case {
    const char* what;
    std::string text;
    std::vector<Edit> edits;
    std::string expected;
};

TEST(EditInPlace, ChangesOnlyTheLinesOfTheEntries) {
    const std::vector<Case> cases = {
        {"value in its own line, spacing kept",
         kUnit,
         {{Kind::Set, "Service", "Restart", "always"}},
         "# A unit written by hand\n[Unit]\nDescription=Cache daemon\nAfter=network.target\n\n"
         "[Service]\nExecStart=/usr/bin/cached --port 11211\nRestart=always\n; Restart=always\n\n"
         "[Install]\nWantedBy=multi-user.target\n"},
        {"new key after the section's last entry line",
         kUnit,
         {{Kind::Set, "Unit", "Wants", "network.target"}},
         "# A unit written by hand\n[Unit]\nDescription=Cache daemon\nAfter=network.target\n"
         "Wants = network.target\n\n[Service]\nExecStart=/usr/bin/cached --port 11211\n"
         "Restart=on-failure\n; Restart=always\n\n[Install]\nWantedBy=multi-user.target\n"},
        {"new section at the end, after an empty line",
         kUnit,
         {{Kind::Set, "Timer", "OnCalendar", "daily"}},
         kUnit + "\n[Timer]\nOnCalendar = daily\n"},
        {"unset a key",
         kUnit,
         {{Kind::UnsetKey, "Unit", "After", ""}},
         "# A unit written by hand\n[Unit]\nDescription=Cache daemon\n\n"
         "[Service]\nExecStart=/usr/bin/cached --port 11211\nRestart=on-failure\n"
         "; Restart=always\n\n[Install]\nWantedBy=multi-user.target\n"},
        {"unset a section: header and entries, not the blank line",
         kUnit,
         {{Kind::UnsetSection, "Service", "", ""}},
         "# A unit written by hand\n[Unit]\nDescription=Cache daemon\nAfter=network.target\n\n"
         "\n[Install]\nWantedBy=multi-user.target\n"},

        {"CR LF: the first of repeated keys changes",
         kWindows,
         {{Kind::Set, "paths", "root", "E:\\new"}},
         "\xEF\xBB\xBF; written elsewhere\r\n[paths]\r\nroot = E:\\new\r\nroot = D:\\old\r\n\r\n"
         "[ui]\r\ntheme = dark"},
        {"CR LF: unset removes every line of the key",
         kWindows,
         {{Kind::UnsetKey, "paths", "root", ""}},
         "\xEF\xBB\xBF; written elsewhere\r\n[paths]\r\n\r\n[ui]\r\ntheme = dark"},
        {"no last line end: one is added before the new line",
         kWindows,
         {{Kind::Set, "ui", "font", "mono"}},
         kWindows + "\r\nfont = mono\r\n"},
        {"no last line end: new section",
         kWindows,
         {{Kind::Set, "net", "port", "80"}},
         kWindows + "\r\n\r\n[net]\r\nport = 80\r\n"},
        {"the last line's value, without a line end",
         kWindows,
         {{Kind::Set, "ui", "theme", "light"}},
         "\xEF\xBB\xBF; written elsewhere\r\n[paths]\r\nroot = C:\\data\r\nroot = D:\\old\r\n\r\n"
         "[ui]\r\ntheme = light"},

        {"several sets in one pass: the last key wins, new lines keep their order",
         kWindows,
         {{Kind::Set, "ui", "font", "mono"},
          {Kind::Set, "net", "port", "80"},
          {Kind::Set, "net", "host", "h"},
          {Kind::Set, "ui", "font", "serif"}},
         kWindows + "\r\nfont = serif\r\n\r\n[net]\r\nport = 80\r\nhost = h\r\n"},
        {"sets around an unset",
         kUnit,
         {{Kind::Set, "Unit", "A", "1"},
          {Kind::UnsetKey, "Unit", "After", ""},
          {Kind::Set, "Unit", "B", "2"}},
         "# A unit written by hand\n[Unit]\nDescription=Cache daemon\nA = 1\nB = 2\n\n"
         "[Service]\nExecStart=/usr/bin/cached --port 11211\nRestart=on-failure\n"
         "; Restart=always\n\n[Install]\nWantedBy=multi-user.target\n"},

        {"CR: new key and changed value",
         kOldMac,
         {{Kind::Set, "a", "n", "5"}, {Kind::Set, "b", "k", "3"}},
         "[a]\rk = 1\rn = 5\r\r[b]\rk = 3\r"},
        {"CR: new section after the existing empty line",
         "[a]\rk = 1\r\r",
         {{Kind::Set, "b", "k", "2"}},
         "[a]\rk = 1\r\r[b]\rk = 2\r"},

        {"a key of a section that comes twice goes to its last group",
         kOdd,
         {{Kind::Set, "main", "z", "1"}},
         "orphan = 1\n[main]\nname = x\n[bad/header]\nafter = 2\n  indented text\n[other]\n"
         "o = 1\n[main]\nsecond = y\nz = 1\n# trailing note\n"},
        {"an entry under an ignored header is its section's",
         kOdd,
         {{Kind::Set, "main", "after", "3"}},
         "orphan = 1\n[main]\nname = x\n[bad/header]\nafter = 3\n  indented text\n[other]\n"
         "o = 1\n[main]\nsecond = y\n# trailing note\n"},
        {"a setting before the first section is not a section's",
         kOdd,
         {{Kind::Set, "main", "orphan", "2"}},
         "orphan = 1\n[main]\nname = x\n[bad/header]\nafter = 2\n  indented text\n[other]\n"
         "o = 1\n[main]\nsecond = y\norphan = 2\n# trailing note\n"},
        {"unset a section that comes twice",
         kOdd,
         {{Kind::UnsetSection, "main", "", ""}},
         "orphan = 1\n[bad/header]\n  indented text\n[other]\no = 1\n# trailing note\n"},

        {"a value that begins with a space after \"=\" with no space",
         "[s]\nk=v\n",
         {{Kind::Set, "s", "k", " v"}},
         "[s]\nk=  v\n"},
        {"an empty text", "", {{Kind::Set, "s", "k", "v"}}, "[s]\nk = v\n"},
        {"a NUL ends what is read: the new section goes before it",
         kBeforeNul + '\0' + "[t]\n",
         {{Kind::Set, "u", "k", "v"}},
         kBeforeNul + "\n[u]\nk = v\n" + '\0' + "[t]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EditOutcome o = ApplyEdits(c.text, c.edits);
        EXPECT_FALSE(o.missing) << *o.missing;
        EXPECT_FALSE(o.refused) << *o.refused;
        EXPECT_EQ(o.text, c.expected);
        EXPECT_EQ(o.changed, o.text != c.text);
    }
}

TEST(EditInPlace, NothingToChange) {
    EditOutcome same = ApplyEdits(kUnit, {{Kind::Set, "Unit", "After", "network.target"}});
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.text, kUnit);

    EditOutcome key = ApplyEdits(kUnit, {{Kind::UnsetKey, "Unit", "Nope", ""}});
    EXPECT_EQ(key.missing, "no value for [Unit] Nope");
    EXPECT_EQ(key.text, kUnit);
    // A header the library ignores names no section.
    EditOutcome section = ApplyEdits(kOdd, {{Kind::UnsetSection, "bad/header", "", ""}});
    EXPECT_EQ(section.missing, "no section [bad/header]");
}

// An edit whose line would read back otherwise is refused: with the spacing
// kept before the value, this line grows past the 1023 bytes the parser
// reads of a line, and the value would be cut.
TEST(EditInPlace, RefusesWhatWouldNotReadBack) {
    const std::string aligned = "[s]\nk" + std::string(900, ' ') + "= 1\nnext = 2\n";
    EditOutcome o = ApplyEdits(aligned, {{Kind::Set, "s", "k", std::string(200, 'v')}});
    ASSERT_TRUE(o.refused);
    EXPECT_EQ(o.refused->rfind("[s] k would read back as \"", 0), 0u) << *o.refused;
}

TEST(EditInPlace, ScanKeepsWhereEachLineLies) {
    std::vector<TextLine> lines = ScanText("[s]\r\nk = v\n\nx");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].outcome, LineOutcome::Header);
    EXPECT_EQ(lines[1].begin, 5u);
    EXPECT_EQ(lines[1].end, 10u);
    EXPECT_EQ(lines[1].next, 11u);
    EXPECT_EQ(lines[1].value, "v");
    EXPECT_EQ(lines[3].next, 13u);  // the text's end: no line end
}

}  // namespace
