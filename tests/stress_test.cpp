// Sixteen threads at once for a bounded time, each doing a random mix of
// the exports on both stores, the remote commands through the test
// remote-call library, save_cfg_file, appends and line reads, copies,
// closes and a change of the log folder. Checked along the way: every
// thread reads back what it wrote last. Checked at the end: each thread's
// last values are in the stores and, after a restart, in their files; the
// append-files and their copies hold only whole lines, each appended line
// exactly once and in its thread's order; and nothing hung (a watchdog ends
// the program). CFGSVC_STRESS_SECONDS sets the run time (2 by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfgsvc.h"
#include "robustness_support.h"
#include "telvo_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const auto* const kFolder = testing::AddGlobalTestEnvironment(new WorkFolder("stress"));

constexpr int kThreads = 16;
constexpr int kFiles = 4;
const char* const kLogFolders[] = {"logA", "logB"};

telvo::Client& Client() {
    static telvo::Client client;
    return client;
}

std::string FileName(int file) {
    return "s" + std::to_string(file) + ".log";
}

// A line that shows when it was torn or mixed with another: its thread,
// file and number, a payload of varying length, and a check sum of all.
uint32_t Sum(const std::string& text) {
    uint32_t sum = 2166136261u;
    for (unsigned char c : text) sum = (sum ^ c) * 16777619u;
    return sum;
}
std::string MakeLine(int thread, int file, int seq, int length) {
    std::string body = "T" + std::to_string(thread) + " F" + std::to_string(file) + " S" +
                       std::to_string(seq) + " " + std::string(static_cast<size_t>(length), 'p');
    return body + " #" + std::to_string(Sum(body)) + "\n";
}
struct LineId {
    int thread, file, seq;
};
// The line's parts, or false when it is not a whole line of MakeLine.
bool ParseLine(const std::string& line, LineId* id) {
    size_t hash = line.rfind(" #");
    if (hash == std::string::npos) return false;
    std::string body = line.substr(0, hash);
    if (line.substr(hash + 2) != std::to_string(Sum(body))) return false;
    return sscanf(body.c_str(), "T%d F%d S%d", &id->thread, &id->file, &id->seq) == 3;
}

// The start of a line of MakeLine, possibly cut short.
bool IsLineStart(const std::string& text) {
    LineId id{};
    int taken = 0;
    if (sscanf(text.c_str(), "T%d F%d S%d%n", &id.thread, &id.file, &id.seq, &taken) != 3)
        return false;
    return text.find_first_not_of("p #0123456789", static_cast<size_t>(taken)) == std::string::npos;
}

// The result code that a reply starts with.
int32_t Code(const telvo::Push& push) {
    int32_t code = -1;
    if (!push.values.empty() && push.values[0].size() == sizeof code)
        memcpy(&code, push.values[0].data(), sizeof code);
    return code;
}

// What one thread did, for the checks at the end.
struct Tally {
    int userSeq = 0, sysSeq = 0, remoteSeq = 0;  // last values written
    int nextLine = 0;                            // lines numbered per thread
    long steps = 0;                              // calls of all kinds
    std::vector<int> appended[kFiles];           // line numbers appended, per file
    std::string failure;
};

class Worker {
  public:
    Worker(int id, Clock::time_point end)
        : id_(id), end_(end), random_(static_cast<unsigned>(id * 7919 + 1)) {}

    void Run() {
        while (Clock::now() < end_ && tally.failure.empty()) {
            Step();
            ++tally.steps;
        }
    }

    Tally tally;

  private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    void Fail(const std::string& what) {
        if (tally.failure.empty()) tally.failure = "thread " + std::to_string(id_) + ": " + what;
    }
    std::string Key() const { return "t" + std::to_string(id_); }

    void Step() {
        switch (Pick(20)) {
            case 0:
            case 1: {  // the user store through the exports; read back at once
                std::string value = std::to_string(++tally.userSeq);
                if (modify_cfg("stress", Key().c_str(), value.c_str()) != 0) Fail("modify_cfg");
                char back[CFG_VALUE_SIZE] = {};
                if (get_cfgs("stress", Key().c_str(), back) != 0 || value != back) Fail("get_cfgs");
                break;
            }
            case 2: {  // the system store
                std::string value = std::to_string(++tally.sysSeq);
                if (modify_sys_cfg("stress", Key().c_str(), value.c_str()) != 0)
                    Fail("modify_sys_cfg");
                if (get_sys_cfg_int("stress", Key().c_str()) != tally.sysSeq)
                    Fail("get_sys_cfg_int");
                break;
            }
            case 3: {  // the user store through the remote commands
                std::string value = std::to_string(++tally.remoteSeq);
                telvo::Reply set = Client().Call(
                    "modify_cfg",
                    {{telvo::Text("remote"), telvo::Text(Key()), telvo::Text(value)}, {}});
                if (set.result != 0 || set.pushes != std::vector<telvo::Push>{telvo::Result(0)})
                    Fail("remote modify_cfg");
                telvo::Reply get =
                    Client().Call("get_cfgs", {{telvo::Text("remote"), telvo::Text(Key())}, {}});
                if (get.pushes !=
                    std::vector<telvo::Push>{telvo::Result(0), telvo::Strings({value})})
                    Fail("remote get_cfgs");
                break;
            }
            case 4:
                if (save_cfg_file() != 0) Fail("save_cfg_file");
                break;
            case 5:
            case 6:
            case 7:
            case 8: {  // an append, through the export or the remote command
                int file = Pick(kFiles);
                int seq = tally.nextLine++;
                std::string line = MakeLine(id_, file, seq, Pick(120));
                int result;
                if (Pick(2) == 0) {
                    result = files_writes(FileName(file).c_str(), line.c_str(), -1);
                } else {
                    telvo::Reply reply = Client().Call(
                        "files_writes",
                        {{telvo::Text(FileName(file)), telvo::Text(line), telvo::Int(-1)}, {}});
                    result = reply.pushes.empty() ? -1 : Code(reply.pushes[0]);
                }
                if (result != 0) Fail("files_writes gave " + std::to_string(result));
                tally.appended[file].push_back(seq);
                break;
            }
            case 9:
            case 10:
            case 11: {  // a line read: the next line, or a line by number
                int line = Pick(3) == 0 ? Pick(8) : -1;
                LineId id{};
                if (Pick(2) == 0) {
                    char buffer[4096] = {};
                    int got = files_read(FileName(Pick(kFiles)).c_str(), buffer, line);
                    if (got < 0) Fail("files_read gave " + std::to_string(got));
                    if (got > 0 && !ParseLine(buffer, &id))
                        Fail("read a torn line: " + std::string(buffer));
                } else {
                    // The command sizes its buffer by a size query made apart
                    // from the read; when the file is closed between the two
                    // and opened again in the other log folder, the line may
                    // be longer and is cut to the buffer.
                    telvo::Reply reply = Client().Call(
                        "files_read",
                        {{telvo::Text(FileName(Pick(kFiles))), telvo::Int(line)}, {}});
                    if (reply.pushes.size() == 2 && !IsLineStart(reply.pushes[1].values[0]))
                        Fail("read a torn line: " + reply.pushes[1].values[0]);
                }
                break;
            }
            case 12:  // close one file, or all of them
                files_close(Pick(4) == 0 ? nullptr : FileName(Pick(kFiles)).c_str());
                break;
            case 13:
                Client().Call("files_close", {{}, {Pick(2) == 0 ? "" : FileName(Pick(kFiles))}});
                break;
            case 14: {  // a flush, or a copy
                int file = Pick(kFiles);
                std::string copy = "copy" + std::to_string(file) + ".log";
                files_save(FileName(file).c_str(), Pick(2) == 0 ? nullptr : copy.c_str());
                break;
            }
            case 15: {  // the lists
                char items[64 * CFG_LIST_ITEM_SIZE];
                if (get_cfg_list(items, 64) < 0) Fail("get_cfg_list");
                Client().Call("get_cfg_list", {});
                Client().Call("files_get_list", {});
                break;
            }
            case 16:
                Client().Call("get_log_paths", {});
                break;
            case 17:  // move the log folder: files open elsewhere stay open there
                if (Pick(4) == 0 && set_log_path(kLogFolders[Pick(2)]) != 0) Fail("set_log_path");
                break;
            default: {  // a free-standing store of the thread's own
                IConfig* store = nullptr;
                create_iconfig(&store);
                IConfig_SetInt(store, "own", "n", id_);
                if (IConfig_GetInt(store, "own", "n") != id_) Fail("free-standing store");
                release_iconfig(store);
                break;
            }
        }
    }

    int id_;
    Clock::time_point end_;
    std::mt19937 random_;
};

// How a line written as "...\n" ends on disk: the append-files are text
// streams, and Windows writes a text stream's LF as CR LF.
#if defined(_WIN32)
const std::string kLineEnd = "\r\n";
#else
const std::string kLineEnd = "\n";
#endif

// Every line of every append-file and copy in the log folders: whole lines
// only; the original files hold each appended line once, in order.
void CheckAppendFiles(const std::vector<Worker>& workers) {
    std::map<std::pair<int, int>, std::vector<int>> found;  // (thread, file) -> numbers
    for (const char* folder : kLogFolders) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) {
            std::string name = entry.path().filename().string();
            bool copy = name.rfind("copy", 0) == 0;
            std::string text = ReadAll(entry.path());
            ASSERT_TRUE(text.empty() || text.ends_with(kLineEnd)) << name << " ends in a torn line";
            std::map<int, int> lastSeq;  // thread -> last number in this file
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find(kLineEnd, at);
                std::string line = text.substr(at, end - at);
                at = end + kLineEnd.size();
                LineId id{};
                ASSERT_TRUE(ParseLine(line, &id)) << name << ": torn line \"" << line << "\"";
                ASSERT_EQ(FileName(id.file), copy ? "s" + name.substr(4) : name) << line;
                auto last = lastSeq.find(id.thread);
                ASSERT_TRUE(last == lastSeq.end() || last->second < id.seq)
                    << name << ": out of order or twice: " << line;
                lastSeq[id.thread] = id.seq;
                if (!copy) found[{id.thread, id.file}].push_back(id.seq);
            }
        }
    }
    for (int t = 0; t < kThreads; ++t)
        for (int f = 0; f < kFiles; ++f) {
            std::vector<int> seen = found[{t, f}];
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, workers[static_cast<size_t>(t)].tally.appended[f])
                << "thread " << t << ", file " << FileName(f) << ": lines lost or doubled";
        }
}

TEST(Stress, SixteenThreadsKeepEveryLastValueAndWholeLines) {
    ASSERT_TRUE(Client().Loaded()) << "libtelvo.so (test variant) not on LD_LIBRARY_PATH";
    Client().ClearRegistrations();
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(nullptr), 0);
    ASSERT_EQ(set_log_path(kLogFolders[0]), 0);
    const long seconds = robust::EnvNumber("CFGSVC_STRESS_SECONDS", 2);
    const auto end = Clock::now() + std::chrono::seconds(seconds);

    std::vector<Worker> workers;
    workers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) workers.emplace_back(t, end);
    std::mutex mutex;
    std::condition_variable allDone;
    int done = 0;
    std::vector<std::thread> threads;
    for (Worker& worker : workers)
        threads.emplace_back([&, self = &worker] {
            self->Run();
            std::lock_guard<std::mutex> hold(mutex);
            ++done;
            allDone.notify_one();
        });
    {
        // A thread that does not finish long after the end is stuck: a
        // deadlock. The program cannot go on, so it ends here.
        std::unique_lock<std::mutex> hold(mutex);
        if (!allDone.wait_until(hold, end + std::chrono::seconds(60),
                                [&] { return done == kThreads; })) {
            fprintf(stderr, "deadlock: %d of %d threads still running 60 s after the end\n",
                    kThreads - done, kThreads);
            abort();
        }
    }
    for (std::thread& thread : threads) thread.join();

    long steps = 0, lines = 0;
    for (const Worker& worker : workers) {
        ASSERT_EQ(worker.tally.failure, "");
        steps += worker.tally.steps;
        for (const auto& appended : worker.tally.appended)
            lines += static_cast<long>(appended.size());
    }
    printf("%d threads for %ld s: %ld calls, %ld lines appended\n", kThreads, seconds, steps,
           lines);
    RecordProperty("calls", static_cast<int>(steps));

    auto checkValues = [&](const char* when) {
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE(std::string(when) + ", thread " + std::to_string(t));
            const Tally& tally = workers[static_cast<size_t>(t)].tally;
            std::string key = "t" + std::to_string(t);
            EXPECT_EQ(get_cfg_int("stress", key.c_str()), tally.userSeq);
            EXPECT_EQ(get_cfg_int("remote", key.c_str()), tally.remoteSeq);
            EXPECT_EQ(get_sys_cfg_int("stress", key.c_str()), tally.sysSeq);
        }
    };
    checkValues("in memory");
    ASSERT_EQ(files_close(nullptr), 0);
    CheckAppendFiles(workers);
    ASSERT_EQ(save_cfg_file(), 0);
    ASSERT_EQ(cfg_deinit(), 0);
    Client().ClearRegistrations();
    ASSERT_EQ(cfg_init(), 0);
    ASSERT_EQ(cfg_load(nullptr), 0);
    checkValues("after a restart");
    cfg_deinit();
}

}  // namespace
