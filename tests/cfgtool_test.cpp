// cfgtool's file subcommands, run as a program the way a person runs them:
// get, set, unset, list and lint, their error paths, and that a failed save
// leaves the file as it was. The binary comes from CFGSVC_CFGTOOL.
#include <algorithm>
#include <string>
#include <vector>

#include "cfgtool_support.h"

namespace {

using namespace cfgtool_test;
namespace fs = std::filesystem;

// The space after "a b" is deliberate: the get and list cases expect it back, so an editor that
// strips trailing spaces would break them. [net] stands before [log] here while list prints log
// first, which shows that list sorts instead of following the file.
const std::string kNetCfg = "[net]\nport = 80\nname = a b \n\n[log]\nconfig = 1\n";

// One run of the tool: what it must print and do. A null file is not
// looked at; a file's expected content of null means "as it was".
struct Case {
    // Label given to SCOPED_TRACE, the one thing in a failure message that tells which row of the
    // table went wrong.
    const char* what;
    // Arguments after the program name; Start puts the tool's path in front of them as argv[0]. An
    // empty list is a case of its own: cfgtool without a subcommand.
    std::vector<std::string> args;
    // The statuses follow one scheme through the table: 0 for success, 1 when the section, key or
    // match is absent, 2 for a wrong command line, 3 for a file that cannot be read or saved, 4
    // for a name or value that is refused or does not convert.
    int status;
    const char* out;              // exact standard output
    // A non-empty text also demands exactly one line that begins with "cfgtool: ". That holds for
    // warnings too: "get repeated key" exits with 0 and still writes its one line here.
    const char* err;              // found in standard error; "" means it stays empty
    const char* file = nullptr;   // a file to look at afterwards
    const char* after = nullptr;  // its expected bytes; null: as it was, or still missing
    // Set on the cases that expect "Permission denied" or "cannot read" from a file's mode. A root
    // that keeps its bypass would open such a file, so these rows are skipped where
    // PermissionsApply() is false.
    bool needsPermissions = false;
    // Start writes these bytes to a file and opens it as the child's standard input, so with the
    // default "" a read meets the end at once and never waits for a terminal.
    const char* input = "";  // standard input
};

// Runs the table against a set of files made once. Only net.cfg and new.cfg are put back between
// rows, so a row may read or merge from the others, or fail to change them, but a row that really
// changed one would alter what later rows see.
TEST_F(CfgtoolTest, SubcommandsAndTheirErrors) {
    // Each length is one past a limit. A value may have 255 bytes, so 256 is refused; section and
    // key together may have 126, and 100 + 27 = 127 is refused, though either name alone would
    // fit.
    const std::string v256(256, 'v'), s100(100, 's'), k27(27, 'k');
    // Differs from kNetCfg in the port line alone: a plain set edits in place and keeps the order,
    // the blank line and the space after "a b". The "set rewrite" row expects one more line break
    // at the end, because there the whole text is written anew.
    const char* const netAfterSet = "[net]\nport = 81\nname = a b \n\n[log]\nconfig = 1\n";
    // The port line goes together with its line break, so no empty line is left in its place, and
    // the [net] header stays because name is still under it.
    const char* const netAfterUnset = "[net]\nname = a b \n\n[log]\nconfig = 1\n";
    // Sections and keys come sorted, log before net and name before port, and values stay strings:
    // 80 is printed as "80", since list knows no types.
    const char* const netJson =
        "{\n  \"log\": {\n    \"config\": \"1\"\n  },\n"
        "  \"net\": {\n    \"name\": \"a b \",\n    \"port\": \"80\"\n  }\n}\n";
    // clang-format off
    const Case cases[] = {
        {"get", {"get", "net.cfg", "net", "port"}, 0, "80\n", ""},
        {"get keeps spaces", {"get", "net.cfg", "net", "name"}, 0, "a b \n", ""},
        {"get absent", {"get", "net.cfg", "net", "nope"},
         1, "", "net.cfg: no value for [net] nope"},
        {"get missing file", {"get", "missing.cfg", "net", "port"},
         3, "", "missing.cfg: no such file"},
        {"get folder", {"get", "folder", "net", "port"}, 3, "", "folder: is a folder"},
        {"get unreadable", {"get", "locked.cfg", "net", "port"},
         3, "", "locked.cfg: cannot read: Permission denied", nullptr, nullptr, true},
        {"get empty section", {"get", "net.cfg", "", "port"}, 4, "", "empty section name"},
        {"get names too long", {"get", "net.cfg", s100, k27},
         4, "", "127 bytes, the library takes at most 126"},
        {"get no names", {"get", "net.cfg"}, 2, "", "SECTION is required"},
        {"get repeated key", {"get", "dup.cfg", "s", "k"},
         0, "1\n", "dup.cfg: [s] k again on lines 3, 6, ignored: the library takes line 2"},
        {"get json", {"get", "--format", "json", "net.cfg", "net", "name"}, 0, "\"a b \"\n", ""},
        {"get default, absent", {"get", "--default", "8080", "net.cfg", "net", "nope"},
         0, "8080\n", ""},
        {"get default, present", {"get", "--default", "8080", "net.cfg", "net", "port"},
         0, "80\n", ""},
        {"get hex int", {"get", "--type", "int", "types.cfg", "t", "hex"}, 0, "31\n", ""},
        {"get negative int, json", {"get", "--type", "int", "--format", "json", "types.cfg",
         "t", "neg"}, 0, "-12\n", ""},
        {"get int too big", {"get", "--type", "int", "types.cfg", "t", "big"},
         4, "", "\"9223372036854775808\" is out of the range of a 64-bit int"},
        {"get int of a word", {"get", "--type", "int", "types.cfg", "t", "word"},
         4, "", "types.cfg: [t] word: \"ten\" is not an int"},
        {"get int with spaces", {"get", "--type", "int", "types.cfg", "t", "padded"},
         4, "", "\" 5\" is not an int"},
        {"get bool", {"get", "--type", "bool", "types.cfg", "t", "flag"}, 0, "true\n", ""},
        {"get bool, json", {"get", "--type", "bool", "--format", "json", "types.cfg", "t", "off"},
         0, "false\n", ""},
        {"get bool of a number", {"get", "--type", "bool", "types.cfg", "t", "hex"},
         4, "", "\"0x1F\" is not a bool"},
        {"get double", {"get", "--type", "double", "types.cfg", "t", "ratio"}, 0, "1.5\n", ""},
        {"get double with exponent", {"get", "--type", "double", "types.cfg", "t", "exp"},
         0, "1000\n", ""},
        {"get double of a word", {"get", "--type", "double", "types.cfg", "t", "word"},
         4, "", "is not a double"},
        {"get default not of the type", {"get", "--type", "int", "--default", "x", "types.cfg",
         "t", "nope"}, 4, "", "--default: \"x\" is not an int"},
        {"get unknown type", {"get", "--type", "date", "types.cfg", "t", "hex"},
         2, "", "date not in {int,bool,double}"},
        {"get from stdin", {"get", "-", "a", "b"}, 0, "c\n", "", nullptr, nullptr, false,
         "[a]\nb = c\n"},

        {"set changes", {"set", "net.cfg", "net", "port", "81"},
         0, "", "", "net.cfg", netAfterSet},
        {"set same value writes nothing", {"set", "net.cfg", "net", "port", "80"},
         0, "", "", "net.cfg"},
        {"set several, one save", {"set", "net.cfg", "net", "port", "81", "log", "level", "2",
         "new", "k", "v"}, 0, "", "", "net.cfg",
         "[net]\nport = 81\nname = a b \n\n[log]\nconfig = 1\nlevel = 2\n\n[new]\nk = v\n"},
        {"set triple left over", {"set", "net.cfg", "net", "port", "81", "log", "level"},
         2, "", "2 left over", "net.cfg"},
        {"set creates the file", {"set", "new.cfg", "s", "k", "--", "-v"},
         0, "", "", "new.cfg", "[s]\nk = -v\n"},
        {"set stdin to stdout", {"set", "-", "a", "b", "d"}, 0, "; c\r\n[a]\r\nb = d\r\n", "",
         nullptr, nullptr, false, "; c\r\n[a]\r\nb = c\r\n"},
        {"set rewrite of stdin", {"set", "--rewrite", "-", "a", "b", "d"}, 2, "",
         "--rewrite needs a FILE"},
        {"set rewrite", {"set", "--rewrite", "net.cfg", "net", "port", "81"}, 0, "", "",
         "net.cfg", "[net]\nport = 81\nname = a b \n\n[log]\nconfig = 1\n\n"},
        {"set slash in section", {"set", "net.cfg", "a/b", "k", "v"},
         4, "", "cannot set [a/b] k: \"/\" in the section name", "net.cfg"},
        {"set long value", {"set", "net.cfg", "net", "port", v256},
         4, "", "value of 256 bytes, the library takes at most 255", "net.cfg"},
        {"set names too long", {"set", "net.cfg", s100, k27, "v"}, 4, "", "127 bytes", "net.cfg"},
        {"set empty key", {"set", "net.cfg", "net", "", "v"}, 4, "", "empty key", "net.cfg"},
        {"set empty value", {"set", "net.cfg", "net", "port", ""},
         4, "", "empty value: the file would give no entry back (unset removes a key)", "net.cfg"},
        {"set line break", {"set", "net.cfg", "net", "port", "8\n0"},
         4, "", "a line break in the value", "net.cfg"},
        {"set refused in a later triple", {"set", "net.cfg", "net", "port", "81", "a", "b=c", "v"},
         4, "", "\"=\" in the key", "net.cfg"},
        {"set slash in key", {"set", "net.cfg", "net", "a/b", "v"},
         4, "", "\"/\" in the key", "net.cfg"},
        {"set space at key end", {"set", "net.cfg", "net", "port ", "v"},
         4, "", "a space at an end of the key", "net.cfg"},
        {"set bracket in section", {"set", "net.cfg", "a]", "k", "v"},
         4, "", "\"[\" or \"]\" in the section name", "net.cfg"},
        {"set folder", {"set", "folder", "s", "k", "v"}, 3, "", "folder: is a folder"},
        {"set unreadable", {"set", "locked.cfg", "s", "k", "v"},
         3, "", "locked.cfg: cannot read", "locked.cfg", nullptr, true},
        {"set read-only file", {"set", "readonly.cfg", "s", "k", "w"},
         3, "", "readonly.cfg: cannot change: Permission denied", "readonly.cfg", nullptr, true},
        {"set no folder", {"set", "nowhere/x.cfg", "s", "k", "v"},
         3, "", "cannot save nowhere/x.cfg: folder nowhere: No such file or directory",
         "nowhere/x.cfg"},
        {"set no value", {"set", "net.cfg", "net", "port"},
         2, "", "VALUE is required", "net.cfg"},
        {"set negative wait", {"set", "--wait", "-1", "net.cfg", "net", "port", "1"},
         2, "", "--wait", "net.cfg"},

        {"unset", {"unset", "net.cfg", "net", "port"}, 0, "", "", "net.cfg", netAfterUnset},
        {"unset section", {"unset", "net.cfg", "net"}, 0, "", "", "net.cfg",
         "\n[log]\nconfig = 1\n"},
        {"unset absent", {"unset", "net.cfg", "net", "nope"},
         1, "", "net.cfg: no value for [net] nope", "net.cfg"},
        {"unset absent section", {"unset", "net.cfg", "nope"},
         1, "", "net.cfg: no section [nope]", "net.cfg"},
        {"unset empty key", {"unset", "net.cfg", "net", ""}, 4, "", "cannot unset [net] : empty key",
         "net.cfg"},
        {"unset missing file", {"unset", "missing.cfg", "net", "port"},
         3, "", "missing.cfg: no such file", "missing.cfg"},
        {"unset slash in section", {"unset", "net.cfg", "a/b", "k"},
         4, "", "\"/\" in the section name", "net.cfg"},

        {"merge, later files win", {"merge", "net.cfg", "dup.cfg", "-"}, 0, "", "", "net.cfg",
         "[net]\nport = 80\nname = a b \n\n[log]\nconfig = 1\n\n[s]\nk = 2\n",
         false, "[s]\nk = 2\n"},
        {"merge into stdout", {"merge", "-", "dup.cfg"}, 0, "[s]\nk = 1\n", "", nullptr, nullptr,
         false, "[s]\nk = 0\n"},
        {"merge stdin twice", {"merge", "-", "-"}, 2, "", "standard input (-) can be read once"},
        {"merge missing other", {"merge", "net.cfg", "missing.cfg"},
         3, "", "missing.cfg: no such file", "net.cfg"},
        {"merge needs an other", {"merge", "net.cfg"}, 2, "", "OTHER is required", "net.cfg"},

        {"list", {"list", "net.cfg"}, 0, "log/config = 1\nnet/name = a b \nnet/port = 80\n", ""},
        {"list section", {"list", "net.cfg", "net"}, 0, "net/name = a b \nnet/port = 80\n", ""},
        {"list absent section", {"list", "net.cfg", "nope"}, 1, "", "net.cfg: no entry in [nope]"},
        {"list match", {"list", "--match", "^n.*/p", "net.cfg"}, 0, "net/port = 80\n", ""},
        {"list match across the slash", {"list", "--match", "g/c", "net.cfg"},
         0, "log/config = 1\n", ""},
        {"list match nothing", {"list", "--match", "^x", "net.cfg"},
         1, "", "net.cfg: no entry matches ^x"},
        {"list bad regex", {"list", "--match", "(", "net.cfg"}, 2, "", "--match (: "},
        {"list json", {"list", "--format", "json", "net.cfg"}, 0, netJson, ""},
        {"list json, bytes not UTF-8", {"list", "--format", "json", "bytes.cfg"},
         0, "{\n  \"s\": {\n    \"k\": \"a\xEF\xBF\xBD\"\n  }\n}\n", ""},
        {"list empty json", {"list", "--format", "json", "empty.cfg"}, 0, "{}\n", ""},
        {"list names too long", {"list", "long.cfg"},
         4, "s/k = v\n", "long.cfg: 1 entry left out: names too long for the library's calls"},
        {"list bad format", {"list", "--format", "xml", "net.cfg"},
         2, "", "xml not in {text,json}"},
        {"list folder", {"list", "folder"}, 3, "", "folder: is a folder"},
        {"list missing file", {"list", "missing.cfg"}, 3, "", "missing.cfg: no such file"},

        {"lint clean", {"lint", "bytes.cfg"}, 0, "", ""},
        {"lint missing file", {"lint", "missing.cfg"}, 3, "", "missing.cfg: no such file"},
        {"lint folder", {"lint", "folder"}, 3, "", "folder: is a folder"},
        {"lint unreadable", {"lint", "locked.cfg"},
         3, "", "locked.cfg: cannot read", nullptr, nullptr, true},

        {"no subcommand", {}, 2, "", "subcommand is required"},
        {"unknown subcommand", {"frob", "net.cfg"}, 2, "", "cfgtool: no subcommand frob"},
        {"unknown option", {"get", "--bogus", "net.cfg", "net", "port"}, 2, "", "--bogus"},
    };
    // clang-format on
    fs::create_directory(At("folder"));
    // The byte 0xFF can never occur in UTF-8, so the JSON row expects the replacement character,
    // bytes EF BF BD, in its place. The "lint clean" row reads the same file: lint does not object
    // to such a byte.
    WriteAll(At("bytes.cfg"), "[s]\nk = a\xFF\n");
    // With no section at all, JSON output still has to be a valid document, which is why the row
    // expects {} and status 0.
    WriteAll(At("empty.cfg"), "");
    // The key of 130 bytes and the section of 1 make 131, past the limit of 126. The row expects
    // the short entry to be printed all the same, with the left-out one counted on standard error
    // and status 4.
    WriteAll(At("long.cfg"), "[s]\nk = v\n" + std::string(130, 'x') + " = w\n");
    WriteAll(At("dup.cfg"), "[s]\nk = 1\nk = 2\n[t]\n[s]\nk = 3\n");
    // big is 2^63, one more than the largest 64-bit int, 9223372036854775807. padded has two
    // spaces after the "=": the first belongs to the separator, the second to the value " 5",
    // which is therefore no int. The other values show conversion: 0x1F gives 31, On gives true,
    // 1.50 gives 1.5 and 1e3 gives 1000.
    WriteAll(At("types.cfg"),
             "[t]\nhex = 0x1F\nneg = -12\nbig = 9223372036854775808\nword = ten\npadded =  5\n"
             "flag = On\noff = no\nratio = 1.50\nexp = 1e3\n");
    WriteAll(At("locked.cfg"), "[s]\nk = v\n");
    // Mode 0 has to come after the write, since it would keep an ordinary user from opening the
    // file for writing. TearDown sets modes back before it removes the tree.
    chmod(At("locked.cfg").c_str(), 0);
    WriteAll(At("readonly.cfg"), "[s]\nk = v\n");
    // The work folder stays writable, so the mode of the file itself is the only obstacle. The row
    // thus shows that set respects it, even though a writable folder would allow a new file to be
    // put in its place.
    chmod(At("readonly.cfg").c_str(), 0444);
    for (const Case& c : cases) {
        // The checks below are shared by all rows, so their line numbers alone would not tell the
        // rows apart. The trace lasts until the end of this pass of the loop.
        SCOPED_TRACE(c.what);
        // The answer is worked out once by a forked child and then kept in a static, so asking it
        // for each such row costs nothing.
        if (c.needsPermissions && !PermissionsApply()) continue;
        // Rows are independent because of this: "set changes" leaves port at 81, and the next row
        // needs 80 again to show that setting the same value changes nothing.
        WriteAll(At("net.cfg"), kNetCfg);
        // "set creates the file" must start without it. Removing a file that is not there is no
        // error for fs::remove, so the first pass needs no check.
        fs::remove(At("new.cfg"));
        // Taken before the run, to compare with afterwards. An empty string stands for "was
        // missing", so a row that names a file and leaves after null needs a file that either has
        // content or does not exist.
        std::string before = c.file != nullptr && fs::exists(At(c.file)) ? ReadAll(At(c.file)) : "";

        // Run waits for the tool to end, so the files looked at below are in their final state.
        Outcome o = Run(c.args, c.input);
        // A tool that could not be started shows up here too: the child then exits with 126 or
        // 127, and one killed by a signal gives -1. No row expects any of these.
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        if (*c.err == '\0') {
            // Silence is part of the contract: a stray warning on a successful run fails the row
            // even when status and output are right.
            EXPECT_EQ(o.err, "");
        } else {
            // Only a part of the message is compared, so that rows need not repeat the prefix or
            // wording that comes from the system or the option parser. The next two checks hold
            // for the whole text.
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
            // A failure is one line that names the tool.
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            // rfind with position 0 can match only at the very start, so this means "begins with"
            // and does not search the rest of the text.
            EXPECT_EQ(o.err.rfind("cfgtool: ", 0), 0u) << o.err;
        }
        // Rows that only read or print end here; the checks below are for rows that name a file.
        if (c.file == nullptr) continue;
        // Three outcomes are told apart. With after set, the bytes must equal it; without it, a
        // file that was missing must still be missing, as nowhere/x.cfg after "set no folder";
        // otherwise the content must equal before, as net.cfg after a refused value.
        if (c.after != nullptr)
            EXPECT_EQ(ReadAll(At(c.file)), c.after);
        else if (before.empty())
            EXPECT_FALSE(fs::exists(At(c.file)));
        else
            EXPECT_EQ(ReadAll(At(c.file)), before);
    }
    // No save left a temporary file or a lock file behind.
    for (const auto& entry : fs::directory_iterator(work_)) {
        // The folder is looked at once, after all rows, so a leftover from any of them is caught,
        // but the message gives the name of the leftover and not the row.
        std::string name = entry.path().filename().string();
        // A search anywhere in the name, so a temporary name with further characters after ".tmp"
        // is caught as well.
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_EQ(name.find(".lock"), std::string::npos) << name;
    }
}

// The file itself can be written, but its folder takes no new entries. A save needs to create
// files next to the target, so it must fail as a whole, without falling back to writing over the
// file directly.
TEST_F(CfgtoolTest, SetOnReadOnlyFolderLeavesTheFileIntact) {
    // GTEST_SKIP returns from the test. Without the skip, a root that keeps its bypass would save
    // successfully and the expected status 3 would not come.
    if (!PermissionsApply()) GTEST_SKIP() << "file permissions do not bind this user";
    fs::create_directory(At("ro"));
    WriteAll(At("ro/net.cfg"), kNetCfg);
    // The order matters: net.cfg has to be in the folder before the write permission goes. An
    // ASSERT, because with a writable folder everything after it would test something else.
    ASSERT_EQ(chmod(At("ro").c_str(), 0555), 0);

    // Both ways to change the file have to fail alike, with the same message. The second run
    // relies on the first having left the port line in place.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "ro/net.cfg", "net", "port", "81"},
          std::vector<std::string>{"unset", "ro/net.cfg", "net", "port"}}) {
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 3);
        // Compared in full, unlike in the table: the message must name the folder as the cause and
        // tell the user that nothing was lost.
        EXPECT_EQ(o.err,
                  "cfgtool: cannot save ro/net.cfg: folder ro: Permission denied (the file is as "
                  "it was)\n");
        EXPECT_EQ(ReadAll(At("ro/net.cfg")), kNetCfg);
        // The listing must hold net.cfg and nothing else, which covers a leftover of whatever
        // name, not just ".tmp" and ".lock".
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(At("ro")))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"net.cfg"});
    }
    // A set that changes nothing takes no lock there, so it does not fail.
    Outcome same = Run({"set", "ro/net.cfg", "net", "port", "80"});
    // The failed runs above left port at 80, so this asks for the value that is already there. It
    // must succeed in the same folder where a real change gave status 3.
    EXPECT_EQ(same.status, 0) << same.err;
}

// Replacing a file by a new one could turn the link into a plain file or give the target a default
// mode; this checks that a save through a link does neither.
TEST_F(CfgtoolTest, SetFollowsALinkAndKeepsTheMode) {
    fs::create_directory(At("real"));
    // The comment line and the second port are things the library ignores. They are here to show
    // that a plain set keeps them, whereas --rewrite drops them.
    WriteAll(At("real/net.cfg"), "; settings of the network\n[net]\nport = 80\nport = 81\n");
    // 0640 is chosen to differ from the usual 0644 or 0600 of a new file, so a mode that was not
    // carried over would be noticed.
    ASSERT_EQ(chmod(At("real/net.cfg").c_str(), 0640), 0);
    // The target is relative and is resolved from the folder of the link, here the work folder.
    fs::create_symlink("real/net.cfg", At("link.cfg"));

    Outcome o = Run({"set", "link.cfg", "net", "host", "h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // A save that renamed its result onto the path as given would have replaced the link itself,
    // and real/net.cfg would lack the new key.
    EXPECT_TRUE(fs::is_symlink(At("link.cfg")));
    // host goes after the last line of [net], and the four lines before it stay byte for byte, the
    // repeated port included.
    EXPECT_EQ(ReadAll(At("real/net.cfg")),
              "; settings of the network\n[net]\nport = 80\nport = 81\nhost = h\n");
    struct stat st {};
    ASSERT_EQ(stat(At("real/net.cfg").c_str(), &st), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Reads back through the link, so the way in and the way out are shown to reach the same file.
    EXPECT_EQ(Run({"get", "link.cfg", "net", "host"}).out, "h\n");
}

// --rewrite names each part it drops as it is: whole lines, a piece of a
// cut line, the text after a header's "]", and all that a NUL hides.
TEST_F(CfgtoolTest, RewriteNamesExactlyWhatItDrops) {
    const std::string text =
        "; settings\n[net] # the network\nport = 80\nport = 81\nw = " + std::string(1100, 'x') +
        "=y\n" + std::string(1, '\0') + "[log]\nx = 1\n";
    WriteAll(At("net.cfg"), text);
    Outcome o = Run({"set", "--rewrite", "net.cfg", "net", "host", "h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err,
              "cfgtool: net.cfg: the save dropped lines 1, 4, the text after \"]\" on line 2, "
              "piece 1 of line 5, everything from the NUL byte on line 6, which the library "
              "ignores\n");
    // What the library took from the old text, written in its own form: "=y" becomes " = y", the
    // new key follows the old ones, and an empty line closes the section. [log] is absent because
    // it stood behind the NUL.
    EXPECT_EQ(ReadAll(At("net.cfg")),
              "[net]\nport = 80\n" + std::string(81, 'x') + " = y\nhost = h\n\n");
}

// A file that holds every reason lint gives, and the report line by line.
TEST_F(CfgtoolTest, LintReportsEveryLineThatDoesNotTake) {
    const std::vector<std::string> lines = {
        "\xEF\xBB\xBF[top]",                     // 1
        "orphan = 1",                            // 2
        "[net]",                                 // 3
        "port = 80",                             // 4
        "\tkey = v",                             // 5
        "tail\t = v",                            // 6
        "[a/b]",                                 // 7
        "[x] /y",                                // 8
        "port = 81",                             // 9
        "k = " + std::string(256, 'v'),          // 10
        "[[x]",                                  // 11
        "[x",                                    // 12
        "[x]]",                                  // 13
        "no equals here",                        // 14
        "a/b = c",                               // 15
        " = v",                                  // 16
        "k = ",                                  // 17
        "  [sec]",                               // 18
        "; port = 1",                            // 19
        std::string(130, 'n') + " = v",          // 20
        "\r",                                    // 21: empty, ended by CR LF
        "   ",                                   // 22: only spaces
        "[]",                                    // 23
        "z = 1",                                 // 24
        "[s] trailing",                          // 25
        "w = " + std::string(1100, 'x') + "=y",  // 26: 1106 bytes
        "[\tt ]",                                // 27
        std::string(1023, 'q'),                  // 28: full, not cut
        "e = 1",                                 // 29
        "[s]",                                   // 30
        std::string(81, 'x') + " = 2",           // 31
        "last = 1",                              // 32
        " [k = 1",                               // 33: a key the next save loses
        "#unique_subject\t= no",                 // 34
        "opts = fast ; comment",                 // 35
        "spaced = v ",                           // 36
        "tabbed = v\t",                          // 37
        "    and more",                          // 38
        "[x/y]",                                 // 39
        "moved = 1",                             // 40
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // One NUL, the 8 bytes of "more = 1" and the line break make the 10 bytes that the last report
    // counts.
    text += std::string(1, '\0') + "more = 1\n";
    WriteAll(At("all.cfg"), text);
    const std::vector<std::string> expected = {
        "line 1: starts with a byte-order mark, which the library reads as text",
        "line 1: no \"=\": neither a header nor an entry",
        "line 2: entry before the first section",
        "line 5: key starts with a tab (only spaces are trimmed)",
        "line 6: key ends with a tab (only spaces are trimmed)",
        "line 7: header ignored: \"/\" in the section name",
        "line 8: header ignored: \"/\" after the \"]\"",
        "line 9: net/port again, first value kept (line 4)",
        "line 9: entry lands in [net]: the header on line 8 is ignored",
        "line 10: value longer than 255 bytes",
        "line 11: header ignored: a second \"[\"",
        "line 12: header ignored: no \"]\"",
        "line 13: header ignored: a second \"]\"",
        "line 14: no \"=\": neither a header nor an entry",
        "line 15: entry ignored: \"/\" in the key",
        "line 16: entry ignored: empty key",
        "line 17: entry ignored: empty value",
        "line 18: header ignored: \"[\" is not the first byte",
        "line 19: key starts with \";\": read as a setting, not as a comment",
        "line 19: entry lands in [net]: the header on line 18 is ignored",
        "line 20: section and key together 133 bytes, the library takes at most 126: no call of "
        "the library finds it",
        "line 20: entry lands in [net]: the header on line 18 is ignored",
        "line 24: entry under an empty section name (\"[]\" on line 23)",
        "line 25: header taken, the text after \"]\" is ignored",
        "line 26: 1106 bytes, cut at 1023 bytes into 2 pieces",
        "line 26, piece 1: value longer than 255 bytes",
        "line 26, piece 2: taken as s/" + std::string(81, 'x'),
        "line 27: section name starts with a tab (only spaces are trimmed)",
        "line 28: no \"=\": neither a header nor an entry",
        "line 31: s/" + std::string(81, 'x') + " again, first value kept (line 26)",
        "line 33: taken, but the next save loses it: key starts with \"[\": the file would read "
        "the line as a header",
        "line 34: key ends with a tab (only spaces are trimmed)",
        "line 34: key starts with \"#\": read as a setting, not as a comment",
        "line 35: value holds \" ;\": there are no inline comments, it is part of the value",
        "line 36: value ends with a space, which is part of the value",
        "line 37: value ends with a tab, which is part of the value",
        "line 38: indented, as if it continued line 37: there are no continuation lines, the "
        "line is ignored",
        "line 39: header ignored: \"/\" in the section name",
        "line 40: entry lands in [s]: the header on line 39 is ignored",
        "line 41: a NUL byte ends the text, the 10 bytes from it on are not read",
    };
    Outcome o = Run({"lint", "all.cfg"});
    // Findings alone give status 1, while the clean file in the table gives 0, so a script can
    // tell them apart without reading the report.
    EXPECT_EQ(o.status, 1);
    // The report is the output that was asked for, so it goes to standard output and leaves this
    // stream empty.
    EXPECT_EQ(o.err, "");
    std::vector<std::string> got = Lines(o.out);
    // Runs to the longer of the two lists, so a missing or an extra report shows as "(nothing)".
    // One missing report shifts all after it, so the first mismatch is the one to look at.
    for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "(nothing)",
                  i < expected.size() ? expected[i] : "(nothing)")
            << "report line " << i + 1;
}

// Asks the top level and each subcommand by name. The list is kept by hand, so a new subcommand is
// covered only once it is added to it.
TEST_F(CfgtoolTest, EverySubcommandHasHelpAndTheVersion) {
    const char* version = getenv("CFGSVC_VERSION");
    // Has to stop the test: the comparisons below build a string from this pointer, which must not
    // be null.
    ASSERT_NE(version, nullptr) << "CFGSVC_VERSION is the project's version";
    EXPECT_EQ(Run({"--version"}).out, std::string("cfgtool ") + version + "\n");
    for (const char* sub : {"get", "set", "unset", "merge", "list", "lint", "serve", "remote"}) {
        SCOPED_TRACE(sub);
        Outcome o = Run({sub, "--help"});
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.out.find(std::string("Usage: ")), std::string::npos);
        // The spaces on both sides matter: without them "set" would also be found inside "unset",
        // and the check would pass on the wrong help text.
        EXPECT_NE(o.out.find(std::string(" ") + sub + " "), std::string::npos);
        // serve is the one subcommand whose help is not required to explain its exit status.
        if (std::string(sub) != "serve") {
            EXPECT_NE(o.out.find("Exit status"), std::string::npos)
                << "the exit status is explained";
        }
        // The option must work after a subcommand too, without the FILE or names that the
        // subcommand otherwise requires, and print the same line as at the top level.
        Outcome v = Run({sub, "--version"});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, std::string("cfgtool ") + version + "\n");
    }
}

}  // namespace
