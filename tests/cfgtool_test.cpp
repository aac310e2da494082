// cfgtool's file subcommands, run as a program the way a person runs them:
// get, set, unset, list and lint, their error paths, and that a failed save
// leaves the file as it was. The binary comes from CFGSVC_CFGTOOL.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Capabilities that let root past file permissions. The child drops them
// from its bounding set, so that the cfgtool it runs meets read-only files
// and folders as any user would.
constexpr int kPermissionBypass[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

bool DropPermissionBypass() {
    if (geteuid() != 0) return true;
    for (int cap : kPermissionBypass)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    return true;
}

// Whether permissions hold for the tool: not where a root that cannot drop
// its bypass runs the tests.
bool PermissionsApply() {
    static const bool apply = [] {
        pid_t pid = fork();
        if (pid == 0) _exit(DropPermissionBypass() ? 0 : 1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return apply;
}

struct Outcome {
    int status;  // the exit status, or -1 when the tool did not exit by itself
    std::string out, err;
};

class CfgtoolTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* tool = getenv("CFGSVC_CFGTOOL");
        ASSERT_NE(tool, nullptr) << "CFGSVC_CFGTOOL names the cfgtool to test";
        tool_ = tool;
        std::string pattern = testing::TempDir() + "cfgsvc_cfgtool_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ + "/work";
        fs::create_directory(work_);
    }

    void TearDown() override {
        // Give back what a test took away, so that everything can go.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root_, ignored))
            if (!entry.is_symlink()) chmod(entry.path().c_str(), 0755);
        fs::remove_all(root_, ignored);
    }

    std::string At(const std::string& name) const { return work_ + "/" + name; }

    // Runs cfgtool with args in the work folder, in a child with a time limit.
    Outcome Run(const std::vector<std::string>& args) {
        std::string outPath = root_ + "/stdout", errPath = root_ + "/stderr";
        std::vector<char*> argv{tool_.data()};
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            if (!DropPermissionBypass() || chdir(work_.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        Outcome o{-1, {}, {}};
        if (pid < 0) return o;
        int status = 0;
        // 30 s: far beyond any run, even under the sanitizers.
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == 30000) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "cfgtool did not finish";
                return o;
            }
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
        }
        if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
        o.out = ReadAll(outPath);
        o.err = ReadAll(errPath);
        return o;
    }

    std::string tool_, root_, work_;
};

const std::string kNetCfg = "[net]\nport = 80\nname = a b \n\n[log]\nconfig = 1\n";

// One run of the tool: what it must print and do. A null file is not
// looked at; a file's expected content of null means "as it was".
struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;                   // -2: a failure above 1 (bad arguments)
    const char* out;              // exact standard output
    const char* err;              // found in standard error; "" means it stays empty
    const char* file = nullptr;   // a file to look at afterwards
    const char* after = nullptr;  // its expected bytes; null: as it was, or still missing
    bool needsPermissions = false;
};

TEST_F(CfgtoolTest, SubcommandsAndTheirErrors) {
    const std::string v256(256, 'v'), s100(100, 's'), k27(27, 'k');
    const char* const netAfterSet = "[net]\nport = 81\nname = a b \n\n[log]\nconfig = 1\n\n";
    const char* const netAfterUnset = "[net]\nname = a b \n\n[log]\nconfig = 1\n\n";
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
         1, "", "missing.cfg: no such file"},
        {"get folder", {"get", "folder", "net", "port"}, 1, "", "folder: is a folder"},
        {"get unreadable", {"get", "locked.cfg", "net", "port"},
         1, "", "locked.cfg: cannot read: Permission denied", nullptr, nullptr, true},
        {"get empty section", {"get", "net.cfg", "", "port"}, 1, "", "empty section name"},
        {"get names too long", {"get", "net.cfg", s100, k27},
         1, "", "127 bytes, the library takes at most 126"},
        {"get no names", {"get", "net.cfg"}, -2, "", "SECTION is required"},

        {"set changes", {"set", "net.cfg", "net", "port", "81"},
         0, "", "", "net.cfg", netAfterSet},
        {"set same value writes nothing", {"set", "net.cfg", "net", "port", "80"},
         0, "", "", "net.cfg"},
        {"set creates the file", {"set", "new.cfg", "s", "k", "--", "-v"},
         0, "", "", "new.cfg", "[s]\nk = -v\n\n"},
        {"set slash in section", {"set", "net.cfg", "a/b", "k", "v"},
         1, "", "cannot set [a/b] k: \"/\" in the section name", "net.cfg"},
        {"set long value", {"set", "net.cfg", "net", "port", v256},
         1, "", "value of 256 bytes, the library takes at most 255", "net.cfg"},
        {"set names too long", {"set", "net.cfg", s100, k27, "v"}, 1, "", "127 bytes", "net.cfg"},
        {"set empty key", {"set", "net.cfg", "net", "", "v"}, 1, "", "empty key", "net.cfg"},
        {"set empty value", {"set", "net.cfg", "net", "port", ""},
         1, "", "empty value (cfgtool unset removes a key)", "net.cfg"},
        {"set line break", {"set", "net.cfg", "net", "port", "8\n0"},
         1, "", "a line break in the value", "net.cfg"},
        {"set equals in key", {"set", "net.cfg", "net", "a=b", "v"},
         1, "", "\"=\" in the key", "net.cfg"},
        {"set slash in key", {"set", "net.cfg", "net", "a/b", "v"},
         1, "", "\"/\" in the key", "net.cfg"},
        {"set space at key end", {"set", "net.cfg", "net", "port ", "v"},
         1, "", "a space at an end of the key", "net.cfg"},
        {"set bracket in section", {"set", "net.cfg", "a]", "k", "v"},
         1, "", "\"[\" or \"]\" in the section name", "net.cfg"},
        {"set folder", {"set", "folder", "s", "k", "v"}, 1, "", "folder: is a folder"},
        {"set unreadable", {"set", "locked.cfg", "s", "k", "v"},
         1, "", "locked.cfg: cannot read", "locked.cfg", nullptr, true},
        {"set read-only file", {"set", "readonly.cfg", "s", "k", "w"},
         1, "", "readonly.cfg: cannot change: Permission denied", "readonly.cfg", nullptr, true},
        {"set no folder", {"set", "nowhere/x.cfg", "s", "k", "v"},
         1, "", "cannot save nowhere/x.cfg: folder nowhere: No such file or directory",
         "nowhere/x.cfg"},
        {"set no value", {"set", "net.cfg", "net", "port"},
         -2, "", "VALUE is required", "net.cfg"},

        {"unset", {"unset", "net.cfg", "net", "port"}, 0, "", "", "net.cfg", netAfterUnset},
        {"unset absent", {"unset", "net.cfg", "net", "nope"},
         1, "", "net.cfg: no value for [net] nope", "net.cfg"},
        {"unset missing file", {"unset", "missing.cfg", "net", "port"},
         1, "", "missing.cfg: no such file", "missing.cfg"},
        {"unset slash in section", {"unset", "net.cfg", "a/b", "k"},
         1, "", "\"/\" in the section name", "net.cfg"},

        {"list", {"list", "net.cfg"}, 0, "log/config = 1\nnet/name = a b \nnet/port = 80\n", ""},
        {"list json", {"list", "--format", "json", "net.cfg"}, 0, netJson, ""},
        {"list json, bytes not UTF-8", {"list", "--format", "json", "bytes.cfg"},
         0, "{\n  \"s\": {\n    \"k\": \"a\xEF\xBF\xBD\"\n  }\n}\n", ""},
        {"list empty json", {"list", "--format", "json", "empty.cfg"}, 0, "{}\n", ""},
        {"list names too long", {"list", "long.cfg"},
         1, "s/k = v\n", "long.cfg: 1 entry left out: names too long for the library's calls"},
        {"list bad format", {"list", "--format", "xml", "net.cfg"},
         -2, "", "xml not in {text,json}"},
        {"list folder", {"list", "folder"}, 1, "", "folder: is a folder"},
        {"list missing file", {"list", "missing.cfg"}, 1, "", "missing.cfg: no such file"},

        {"lint clean", {"lint", "net.cfg"}, 0, "", ""},
        {"lint missing file", {"lint", "missing.cfg"}, 1, "", "missing.cfg: no such file"},
        {"lint folder", {"lint", "folder"}, 1, "", "folder: is a folder"},
        {"lint unreadable", {"lint", "locked.cfg"},
         1, "", "locked.cfg: cannot read", nullptr, nullptr, true},

        {"no subcommand", {}, -2, "", "subcommand is required"},
        {"unknown subcommand", {"frob", "net.cfg"}, -2, "", "cfgtool: no subcommand frob"},
        {"unknown option", {"get", "--bogus", "net.cfg", "net", "port"}, -2, "", "--bogus"},
    };
    // clang-format on
    fs::create_directory(At("folder"));
    WriteAll(At("bytes.cfg"), "[s]\nk = a\xFF\n");
    WriteAll(At("empty.cfg"), "");
    WriteAll(At("long.cfg"), "[s]\nk = v\n" + std::string(130, 'x') + " = w\n");
    WriteAll(At("locked.cfg"), "[s]\nk = v\n");
    chmod(At("locked.cfg").c_str(), 0);
    WriteAll(At("readonly.cfg"), "[s]\nk = v\n");
    chmod(At("readonly.cfg").c_str(), 0444);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsPermissions && !PermissionsApply()) continue;
        WriteAll(At("net.cfg"), kNetCfg);
        fs::remove(At("new.cfg"));
        std::string before = c.file != nullptr && fs::exists(At(c.file)) ? ReadAll(At(c.file)) : "";

        Outcome o = Run(c.args);
        if (c.status == -2) {
            EXPECT_GT(o.status, 1);
        } else {
            EXPECT_EQ(o.status, c.status);
        }
        EXPECT_EQ(o.out, c.out);
        if (*c.err == '\0') {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
            // A failure is one line that names the tool.
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            EXPECT_EQ(o.err.rfind("cfgtool: ", 0), 0u) << o.err;
        }
        if (c.file == nullptr) continue;
        if (c.after != nullptr)
            EXPECT_EQ(ReadAll(At(c.file)), c.after);
        else if (before.empty())
            EXPECT_FALSE(fs::exists(At(c.file)));
        else
            EXPECT_EQ(ReadAll(At(c.file)), before);
    }
    // No save left a temporary file behind.
    for (const auto& entry : fs::directory_iterator(work_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(CfgtoolTest, SetOnReadOnlyFolderLeavesTheFileIntact) {
    if (!PermissionsApply()) GTEST_SKIP() << "file permissions do not bind this user";
    fs::create_directory(At("ro"));
    WriteAll(At("ro/net.cfg"), kNetCfg);
    ASSERT_EQ(chmod(At("ro").c_str(), 0555), 0);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "ro/net.cfg", "net", "port", "81"},
          std::vector<std::string>{"unset", "ro/net.cfg", "net", "port"}}) {
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err,
                  "cfgtool: cannot save ro/net.cfg: folder ro: Permission denied (the file is as "
                  "it was)\n");
        EXPECT_EQ(ReadAll(At("ro/net.cfg")), kNetCfg);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(At("ro")))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"net.cfg"});
    }
}

TEST_F(CfgtoolTest, SetFollowsALinkAndNamesTheLinesItDrops) {
    fs::create_directory(At("real"));
    WriteAll(At("real/net.cfg"), "; settings of the network\n[net]\nport = 80\nport = 81\n");
    fs::create_symlink("real/net.cfg", At("link.cfg"));

    Outcome o = Run({"set", "link.cfg", "net", "host", "h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "cfgtool: link.cfg: the save dropped lines 1, 4, which the library ignores\n");
    EXPECT_TRUE(fs::is_symlink(At("link.cfg")));
    EXPECT_EQ(ReadAll(At("real/net.cfg")), "[net]\nport = 80\nhost = h\n\n");
    EXPECT_EQ(Run({"get", "link.cfg", "net", "host"}).out, "h\n");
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
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    text += std::string(1, '\0') + "more = 1\n";
    WriteAll(At("all.cfg"), text);
    const std::vector<std::string> expected = {
        "line 1: starts with a byte-order mark, which the library reads as text",
        "line 2: entry before the first section",
        "line 5: key starts with a tab (only spaces are trimmed)",
        "line 6: key ends with a tab (only spaces are trimmed)",
        "line 7: header ignored: \"/\" in the section name",
        "line 8: header ignored: \"/\" after the \"]\"",
        "line 9: net/port again, first value kept (line 4)",
        "line 10: value longer than 255 bytes",
        "line 11: header ignored: a second \"[\"",
        "line 12: header ignored: no \"]\"",
        "line 13: header ignored: a second \"]\"",
        "line 14: no \"=\": neither a header nor an entry",
        "line 15: entry ignored: \"/\" in the key",
        "line 16: entry ignored: empty key",
        "line 17: entry ignored: empty value",
        "line 18: header ignored: \"[\" is not the first byte",
        "line 19: key starts with \";\": there are no comments, the line is an entry",
        "line 20: section and key together 133 bytes, the library takes at most 126: no call of "
        "the library finds it",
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
        "line 34: a NUL byte ends the text, the 10 bytes from it on are not read",
    };
    Outcome o = Run({"lint", "all.cfg"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    std::vector<std::string> got = Lines(o.out);
    for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "(nothing)",
                  i < expected.size() ? expected[i] : "(nothing)")
            << "report line " << i + 1;
}

TEST_F(CfgtoolTest, EverySubcommandHasHelp) {
    for (const char* sub : {"get", "set", "unset", "list", "lint"}) {
        SCOPED_TRACE(sub);
        Outcome o = Run({sub, "--help"});
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.out.find(std::string("Usage: ")), std::string::npos);
        EXPECT_NE(o.out.find(std::string(" ") + sub + " "), std::string::npos);
        EXPECT_NE(o.out.find("Exit status"), std::string::npos) << "the exit status is explained";
    }
}

}  // namespace
