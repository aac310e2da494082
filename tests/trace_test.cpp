// The trace bridge: prefix rule, limits of the message buffer, dropped
// traces, and the debug switch at the call sites.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cfgsvc.h"
#include "trace.h"
#include "trace_capture.h"

namespace {

// Sends traces through WriteTrace and the trace macros into the fake library, then compares return
// codes with the recorded levels and texts. The fixture points the bridge at the library's entry
// with the debug switch off, and resets both after the test. Because Take() empties the record, a
// check sees just what was traced since the previous Take().
class TraceTest : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running without the fake library.
        ASSERT_TRUE(capture_.Loaded());
        SetTraceEntry(reinterpret_cast<TraceEntry>(capture_.Entry()));
        SetDebugTrace(false);
    }
    void TearDown() override {
        // TearDown runs before capture_ is destroyed, so the bridge lets go of the entry before
        // the library handle is freed.
        SetTraceEntry(nullptr);
        SetDebugTrace(false);
    }

    TraceCapture capture_;
};

// Levels 0 to 2 with a file get the prefix; levels 3 and 4, or a null file, leave the bare
// message.
TEST_F(TraceTest, PrefixOnlyForFailureLevelsWithFile) {
    struct Case {
        int level;
        const char* file;
        const char* text;
    } cases[] = {
        {0, "manage", "File:manage CConfig::Probe(Line:42) value 7"},
        {1, "manage", "File:manage CConfig::Probe(Line:42) value 7"},
        {2, "manage", "File:manage CConfig::Probe(Line:42) value 7"},
        {3, "manage", "value 7"},
        {4, "manage", "value 7"},
        {1, nullptr, "value 7"},
        {4, nullptr, "value 7"},
    };
    for (const Case& c : cases) {
        int result = WriteTrace(c.level, c.file, "CConfig::Probe", 42, "value %d", 7);
        // The fake answers with the text's length; the bridge passes it back.
        EXPECT_EQ(result, static_cast<int>(strlen(c.text))) << "level " << c.level;
        EXPECT_EQ(capture_.Take(), (std::vector<CapturedTrace>{{c.level, c.text}}))
            << "level " << c.level << " file " << (c.file ? c.file : "null");
    }
}

TEST_F(TraceTest, RefusedCallsHandNothingOn) {
    EXPECT_EQ(WriteTrace(-1, nullptr, nullptr, 0, "x"), CFG_EINVAL);
    EXPECT_EQ(WriteTrace(-1, "manage", "f", 1, "x"), CFG_EINVAL);
    EXPECT_EQ(WriteTrace(4, nullptr, nullptr, 0, nullptr), CFG_EINVAL);
    EXPECT_EQ(WriteTrace(4, nullptr, nullptr, 0, "%s", ""), CFG_EINVAL);
    EXPECT_EQ(WriteTrace(1, "manage", "CConfig::SaveConfig", 332, "%s", ""), CFG_EINVAL)
        << "an empty message is dropped even with a prefix";
    EXPECT_TRUE(capture_.Take().empty());

    // Clears just the bridge's entry. capture_ holds its own function pointers, so Take() can
    // still show that nothing arrived.
    SetTraceEntry(nullptr);
    EXPECT_EQ(WriteTrace(2, "manage", "f", 1, "lost"), CFG_EINVAL);
    EXPECT_EQ(WriteTrace(4, nullptr, nullptr, 0, "lost"), CFG_EINVAL);
    EXPECT_TRUE(capture_.Take().empty());
}

TEST_F(TraceTest, MessageThatFillsBufferExactlyIsHandedOnWhole) {
    const std::string prefix = "File:manage CConfig::ReadConfig(Line:297) ";
    struct Case {
        const char* file;
        size_t n;  // length of the prefix the bridge writes
    } cases[] = {{"manage", prefix.size()}, {nullptr, 0}};
    for (const Case& c : cases) {
        // The prefix counts towards the limit of 1023 characters: here it takes 42, leaving 981
        // for the message, while a null file leaves all 1023.
        std::string fits(1023 - c.n, 'm');
        EXPECT_EQ(WriteTrace(2, c.file, "CConfig::ReadConfig", 297, "%s", fits.c_str()), 1023);
        auto got = capture_.Take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, (c.file ? prefix : std::string()) + fits);

        std::string over = fits + "m";
        EXPECT_EQ(WriteTrace(2, c.file, "CConfig::ReadConfig", 297, "%s", over.c_str()), CFG_EINVAL)
            << "one character more is dropped whole, not cut";
        EXPECT_TRUE(capture_.Take().empty());
    }
}

TEST_F(TraceTest, DetailTraceFollowsSwitchAndSkipsItsArguments) {
    int computed = 0;
    // Counts its own evaluations, so computed shows whether the macro touched its arguments, and
    // the first value traced is 1.
    auto value = [&] { return ++computed; };

    TRACE_DETAIL("detail %d", value());
    TRACE_FAILURE(2, "CConfig::ReadConfig", 297, "failure %d", 5);
    EXPECT_EQ(computed, 0) << "arguments of a detail trace are not computed while off";
    EXPECT_EQ(
        capture_.Take(),
        (std::vector<CapturedTrace>{{2, "File:manage CConfig::ReadConfig(Line:297) failure 5"}}));

    SetDebugTrace(true);
    EXPECT_TRUE(DebugTraceOn());
    TRACE_DETAIL("detail %d", value());
    EXPECT_EQ(computed, 1);
    EXPECT_EQ(capture_.Take(), (std::vector<CapturedTrace>{{4, "detail 1"}}));
}

TEST_F(TraceTest, ThreadsTraceIndependently) {
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The thread number goes in as the line number, so the prefix differs between threads.
            for (int i = 0; i < kEach; ++i) WriteTrace(2, "manage", "T::Run", t, "n=%d", i);
        });
    for (auto& th : threads) th.join();
    auto got = capture_.Take();
    // All threads are joined by now, so the count must be 4 * 200 = 800. Their order is not fixed,
    // so the loop checks only how each text starts; rfind with position 0 matches nowhere else.
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& trace : got) EXPECT_EQ(trace.text.rfind("File:manage T::Run(Line:", 0), 0u);
}

}  // namespace
