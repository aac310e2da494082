// The fuzz corpora replayed through the same checks as the fuzz targets, in
// every build of the tests; and the faults that fuzzing found, each with
// its own test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "lines_check.h"
#include "parse_check.h"
#include "remote_check.h"
#include "robustness_support.h"

namespace {

namespace fs = std::filesystem;

const auto* const kFolder = testing::AddGlobalTestEnvironment(new WorkFolder("fuzz_replay"));
// Where assertions are on, every change of a store's entry map checks the
// map, as in the fuzz targets.
const bool kMapsChecked = (EntryMap::CheckAfterEveryChange(true), true);

std::vector<fs::path> Corpus(const char* target) {
    const char* source = getenv("CFGSVC_TEST_SRC");
    std::vector<fs::path> files;
    if (source == nullptr) return files;
    for (const auto& entry : fs::directory_iterator(fs::path(source) / "fuzz" / "corpus" / target))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

using Check = std::string (*)(const std::string& input);

void Replay(const char* target, Check check) {
    std::vector<fs::path> files = Corpus(target);
    ASSERT_FALSE(files.empty()) << "no corpus for " << target << " (CFGSVC_TEST_SRC unset?)";
    for (const fs::path& file : files) EXPECT_EQ(check(ReadAll(file)), "") << file;
}

const uint8_t* Bytes(const std::string& input) {
    return reinterpret_cast<const uint8_t*>(input.data());
}

TEST(FuzzReplay, Parse) {
    Replay("parse", [](const std::string& input) {
        return fuzzcheck::CheckParseRoundTrip(Bytes(input), input.size(), "replay.cfg");
    });
}

TEST(FuzzReplay, Lines) {
    Replay("lines", [](const std::string& input) {
        return fuzzcheck::CheckLineReader(Bytes(input), input.size(), fs::current_path());
    });
    // Inputs for what the seeds do not reach and Windows' text streams do
    // differently: line ends that they read as other pairs, a CR appended
    // before an LF, Ctrl-Z in the file and in an append. Operations: 0 read
    // (line byte: 3 is line 0, 2 the next line), 1 bounded read, 2 size,
    // 3 append (text, 4 offset bytes), 4 close, 6 copy, 7 save_cfg_file.
    using namespace std::string_literals;
    const std::string inputs[] = {
        "a\r\n\rb\r\r\nc\n\rd\\"
        "\x00\x03\x00\x02\x00\x02\x00\x02\x00\x02\x00\x05\x02"
        "\x03"
        "e\nf\r\\\x00\x00\x00\x00\x03\ng\\\x00\x00\x00\x00"
        "\x00\x02\x00\x02\x01\x02\x02\x02\x06\x00\x02"s,
        "x\ny\x1a"
        "z\n\\\x00\x03\x00\x02\x00\x02\x02\x03w\n\\\x00\x00\x00\x00\x00\x06\x06\x00\x02"
        "\x04\x03v\\\x00\x00\x00\x00\x00\x03\x02"s,
        "p\n\\\x03q\x1a"
        "r\n\\\x00\x00\x00\x00\x00\x03\x00\x02\x00\x02\x03s\n\\\x00\x00\x00\x00\x00\x02\x07"
        "\x04\x03t\\\x00\x00\x00\x00\x00\x03\x02"s,
    };
    for (const std::string& input : inputs)
        EXPECT_EQ(fuzzcheck::CheckLineReader(Bytes(input), input.size(), fs::current_path()), "")
            << fuzzcheck::Shown(input);
    cfg_deinit();
}

TEST(FuzzReplay, Remote) {
    ASSERT_TRUE(fuzzcheck::RemoteClient().Loaded())
        << "libtelvo.so (test variant) not on LD_LIBRARY_PATH";
    Replay("remote", [](const std::string& input) {
        return fuzzcheck::CheckRemoteRequests(Bytes(input), input.size(), fs::current_path());
    });
    cfg_deinit();
}

// An entry read from a line of nearly 1023 bytes was written back as
// "key = value", two bytes longer than the parser reads: the next load cut
// the line and lost the entry. Such entries are written without the spaces.
TEST(FuzzFindings, EntryFromLongLineSurvivesSaveAndLoad) {
    struct Case {
        std::string line;  // as read
        std::string key, value;
        std::string saved;  // its line in the saved file
    } cases[] = {
        {std::string(1021, 'k') + "=v", std::string(1021, 'k'), "v", std::string(1021, 'k') + "=v"},
        {std::string(1019, 'k') + "=  v", std::string(1019, 'k'), " v",
         std::string(1019, 'k') + "=  v"},
        {std::string(1000, 'k') + " = " + std::string(20, 'v'), std::string(1000, 'k'),
         std::string(20, 'v'), std::string(1000, 'k') + " = " + std::string(20, 'v')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.size());
        CConfig store;
        fuzzcheck::Collector parsed;
        store.ParseObserved(("[s]\n" + c.line + "\n").c_str(), &parsed);
        ASSERT_EQ(parsed.entries.size(), 1u);
        EXPECT_EQ(parsed.entries.begin()->first.second, c.key);
        EXPECT_EQ(parsed.entries.begin()->second, c.value);
        ASSERT_EQ(store.SetString("x", "y", "z"), 0);
        ASSERT_EQ(store.SetString("x", "y", ""), 0);
        ASSERT_EQ(store.Save("long.cfg"), 0);
        EXPECT_EQ(ReadAll("long.cfg"), "[s]\n" + c.saved + "\n\n");

        CConfig back;
        fuzzcheck::Collector reread;
        back.ParseObserved(ReadAll("long.cfg").c_str(), &reread);
        EXPECT_EQ(reread.entries, parsed.entries);
    }
}

}  // namespace
