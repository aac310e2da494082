// The remote commands from end to end: "cfgtool serve" with the real
// libtelvo.so in a temporary folder, reached by "cfgtool remote" and by
// clients of this test, then stopped and its files read back from disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfgsvc.h"
#include "remote_client.h"
#include "remote_e2e_support.h"
#include "telvo/telvo.h"
#include "telvo/telvo_wire.h"

namespace {

using e2e::fs::path;
using telvo::Kind;
using telvo::RequestWriter;
using telvo::Status;

// A temporary folder holding the host's own folder and its output.
class RemoteE2E : public testing::Test {
  protected:
    void SetUp() override {
        // TempDir leaves its path empty when mkdtemp fails. Going on would make "host" a relative
        // path, in the current folder.
        ASSERT_FALSE(temp_.Path().empty());
        e2e::fs::create_directory(HostDir());
    }
    // One level down, because Host writes host.out and host.err beside its folder: here they land
    // in the temporary folder and not among the files served.
    path HostDir() const { return temp_.Path() / "host"; }

    // Starts the host and waits until it listens.
    void StartHost(std::vector<std::string> args = {"--save-every", "60"},
                   const std::vector<std::string>& env = {}) {
        // Replacing a host that is already there destroys it first, which kills its process.
        host_.emplace(HostDir(), std::move(args), env);
        ASSERT_TRUE(host_->WaitUntilUp()) << host_->Output();
    }
    // Stops the host with signal; it must save and exit 0.
    void StopHost(int signal = SIGTERM) {
        // Stop waits up to 30 seconds and gives nothing when the host had to be killed or a signal
        // ended it, so the status must be checked before it is read.
        std::optional<int> status = host_->Stop(signal);
        ASSERT_TRUE(status.has_value()) << "the host did not exit by itself\n" << host_->Output();
        EXPECT_EQ(*status, 0) << host_->Output();
    }

    e2e::Run Remote(std::vector<std::string> args) {
        // The options go in front of what the caller passes, so a caller can start with options of
        // its own: {"--timeout", "200", "get_log_paths"} becomes remote --url U --timeout 200
        // get_log_paths. A host must have been emplaced before, even if it has stopped since.
        args.insert(args.begin(), {"remote", "--url", host_->Url()});
        return e2e::RunCfgtool(temp_.Path(), args);
    }

    // A value of a store file as the library reads it back; "(none)" when absent.
    static std::string StoredValue(const path& file, const char* section, const char* key) {
        IConfig* cfg = nullptr;
        create_iconfig(&cfg);
        cfg->Load(file.c_str());
        char value[CFG_VALUE_SIZE] = {};
        // The value is copied into a string before the store is released. "(none)" tells an absent
        // key from one stored with an empty value.
        std::string found = cfg->GetString(section, key, value) == 0 ? value : "(none)";
        release_iconfig(cfg);
        return found;
    }

    // Declared before host_ and so destroyed after it: the host process is gone before its folder
    // is removed.
    e2e::TempDir temp_{"cfgsvc-remote-e2e"};
    std::optional<e2e::Host> host_;
};

// A client of this test connected to the host.
struct TestClient {
    explicit TestClient(const std::string& url, int timeoutMs = 10000) {
        std::string error;
        // A constructor cannot use ASSERT, which returns from the function, so a failed Open is
        // only recorded and the sends that follow fail on their own.
        EXPECT_TRUE(client.Open(url, timeoutMs, error)) << error;
    }
    remote::Exchange Send(const std::string& bytes) { return client.Send(bytes); }
    remote::Client client;
};

// Reads the command's own result, which travels as the first push: one value of four bytes. With a
// reply of another shape it gives INT32_MIN, which cannot pass for 0 or for a count.
int32_t ResultOf(const telvo::Reply& reply) {
    int32_t result = INT32_MIN;
    if (!reply.pushes.empty() && reply.pushes[0].values.size() == 1 &&
        reply.pushes[0].values[0].size() == 4)
        memcpy(&result, reply.pushes[0].values[0].data(), 4);
    return result;
}

std::string GetCfgs(const std::string& section, const std::string& key) {
    return RequestWriter("get_cfgs").TextParam(section).TextParam(key).Bytes();
}

TEST_F(RemoteE2E, AllElevenCommandsThroughCfgtool) {
    StartHost();
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;  // what stdout must hold
    };
    // The steps share one host and build on each other, so their order matters. The list sizes fit
    // one byte after each name and one more at the end: a.log alone is 5 + 1 + 1 = 7, with bc.log
    // it is 6 + 7 + 1 = 14, and an empty list is 0.
    const Step steps[] = {
        {{"modify_cfg", "net", "port", "80"}, 0, "result: 0 ok\n"},
        {{"modify_cfg", "net", "host", "example"}, 0, "result: 0 ok\n"},
        {{"get_cfgs", "net", "port"}, 0, "result: 0 ok\nvalue: 80\n"},
        {{"get_cfgs", "net", "absent"}, 1, "result: -986 not found\n"},
        {{"modify_sys_cfg", "app", "mode", "fast"}, 0, "result: 0 ok\n"},
        {{"get_sys_cfgs", "app", "mode"}, 0, "result: 0 ok\nvalue: fast\n"},
        {{"set_log_path", "logs2"}, 0, "result: 0 ok\n"},
        {{"get_log_paths"}, 0, "result: 0 ok\nlog folder: logs2\n"},
        {{"get_cfg_list"}, 0, "result: 2 (entries)\nnet/host\nnet/port\n"},
        {{"files_writes", "a.log", "hello\n", "0"}, 0, "result: 0 ok\n"},
        {{"files_writes", "bc.log", "second", "-1"}, 0, "result: 0 ok\n"},
        {{"files_read", "a.log", "0"}, 0, "result: 5 (characters)\nline: hello\n"},
        {{"files_get_list"}, 0, "result: 14 (bytes of names)\nfile: a.log\nfile: bc.log\n"},
        {{"files_close", "bc.log"}, 0, "result: 0 ok\n"},
        {{"files_close", "bc.log"}, 1, "result: -986 not found\n"},
        {{"files_get_list"}, 0, "result: 7 (bytes of names)\nfile: a.log\n"},
        {{"files_close"}, 0, "result: 0 ok\n"},
        {{"files_get_list"}, 0, "result: 0 (bytes of names)\n"},
        {{"modify_cfg", "net", "host", ""}, 0, "result: 0 ok\n"},  // an empty value removes
        {{"get_cfgs", "bad"}, 1, ""},                              // refused before sending
    };
    for (const Step& step : steps) {
        // Each step is a new cfgtool process, so what one step leaves for the next is held by the
        // host alone.
        e2e::Run run = Remote(step.args);
        SCOPED_TRACE(testing::PrintToString(step.args) + "\n" + run.out + run.err);
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status, step.status);
        // The whole of stdout is compared, not a part of it: the empty text of the last step means
        // that nothing was printed there.
        EXPECT_EQ(run.out, step.out);
    }

    // Only the host's user may reach the socket.
    struct stat socket {};
    // This has to come before the stop, since a stopped host leaves no socket in its data folder.
    ASSERT_EQ(stat((HostDir() / "data" / "telvo.sock").c_str(), &socket), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(socket.st_mode & 0777, 0600u);

    StopHost();
    // The files are read only after the host has exited, when its last save is done.
    EXPECT_EQ(StoredValue(HostDir() / "data" / "config.dat", "net", "port"), "80");
    EXPECT_EQ(StoredValue(HostDir() / "data" / "config.dat", "net", "host"), "(none)");
    EXPECT_EQ(StoredValue(HostDir() / "data" / "sys.cfg", "app", "mode"), "fast");
    EXPECT_EQ(StoredValue(HostDir() / "data" / "sys.cfg", "log", "path"), "logs2");
    // The logs are in logs2 because set_log_path came before the first write.
    EXPECT_EQ(ReadAll(HostDir() / "logs2" / "a.log"), "hello\n");
    EXPECT_EQ(ReadAll(HostDir() / "logs2" / "bc.log"), "second");

    // With the host gone, nothing answers.
    e2e::Run late = Remote({"--timeout", "200", "get_log_paths"});
    ASSERT_TRUE(late.status.has_value());
    // Exit status 2 means that no host answered; a command that was answered with an error, or
    // refused before sending, gives 1.
    EXPECT_EQ(*late.status, 2) << late.err;
    EXPECT_NE(late.err.find("no host at"), std::string::npos) << late.err;
}

TEST_F(RemoteE2E, BadRequestsGetErrorRepliesAndTheHostGoesOn) {
    StartHost();
    std::string longText(256, 'a');
    std::string truncated = GetCfgs("net", "port");
    // Three bytes less ends the request inside its last item, "port", while the header and the
    // first item stay whole.
    truncated.resize(truncated.size() - 3);
    std::string trailing = GetCfgs("net", "port") + "x";
    std::string badKind = GetCfgs("net", "port");
    // The name follows one version byte and two length bytes, so 3 + 8 = 11 is the first byte
    // after "get_cfgs": the kind of the first item.
    badKind[3 + strlen("get_cfgs")] = 'X';
    struct Case {
        const char* name;
        std::string request;
        Status status;
        int32_t result;  // the reply's result field
    };
    // The cases go from the outer format inwards: bytes that cannot be parsed, size, command name,
    // then parameters. Only the last group carries a TELVO_ code as its result. Handmade requests
    // give their length, as a plain literal would end at its first zero byte. 70000 bytes is over
    // 65536 but still small enough for the transport, so it gets a reply.
    const Case cases[] = {
        {"empty", "", Status::Malformed, 0},
        {"cut in its header", std::string("\x01\x08", 2), Status::Malformed, 0},
        {"cut in its name", std::string("\x01\x08\x00get", 6), Status::Malformed, 0},
        {"cut in an item", truncated, Status::Malformed, 0},
        {"with bytes after its items", trailing, Status::Malformed, 0},
        {"with an item of no known kind", badKind, Status::Malformed, 0},
        {"of another format version", "\x02" + GetCfgs("net", "port").substr(1), Status::Malformed,
         0},
        {"over 64 KiB",
         RequestWriter("get_cfgs").Param(std::string(70000, 'x').data(), 70000).Bytes(),
         Status::TooLarge, 0},
        {"for no such command", RequestWriter("drop_all").Bytes(), Status::UnknownCommand, 0},
        {"short of parameters",
         RequestWriter("modify_cfg").TextParam("net").TextParam("port").Bytes(),
         Status::WrongParams, TELVO_ECOUNT},
        {"with a parameter too many",
         RequestWriter("modify_cfg")
             .TextParam("a")
             .TextParam("b")
             .TextParam("c")
             .TextParam("d")
             .Bytes(),
         Status::WrongParams, TELVO_ECOUNT},
        {"with a parameter for a command that takes none",
         RequestWriter("get_cfg_list").IntParam(1).Bytes(), Status::WrongParams, TELVO_ECOUNT},
        {"with texts where parameters are taken",
         RequestWriter("get_cfgs").Text("net").Text("port").Bytes(), Status::WrongParams,
         TELVO_EKIND},
        {"with a parameter longer than its buffer",
         RequestWriter("get_cfgs").TextParam(std::string(40, 's')).TextParam("port").Bytes(),
         Status::WrongParams, TELVO_ELONG},
        {"with a text of 256 characters", RequestWriter("files_close").Text(longText).Bytes(),
         Status::WrongParams, TELVO_ELONG},
    };
    // One connection serves all cases, so a bad request that upset it would show in the request
    // after it.
    TestClient client(host_->Url());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("a request ") + c.name);
        remote::Exchange exchange = client.Send(c.request);
        ASSERT_EQ(exchange.outcome, remote::Outcome::Answered) << exchange.error;
        EXPECT_EQ(exchange.reply.status, c.status);
        // This is the result field of the reply itself, not the command's result that ResultOf
        // takes from the first push.
        EXPECT_EQ(exchange.reply.result, c.result);
        // The reason comes as one text.
        ASSERT_EQ(exchange.reply.pushes.size(), 1u);
        EXPECT_EQ(exchange.reply.pushes[0].kind, Kind::Text);
        // Still serving.
        remote::Exchange next = client.Send(GetCfgs("net", "port"));
        ASSERT_EQ(next.outcome, remote::Outcome::Answered);
        EXPECT_EQ(next.reply.status, Status::Ok);
        // Nothing is stored, so not found is the right answer here: the status says that the
        // command ran, the result what came of it.
        EXPECT_EQ(ResultOf(next.reply), CFG_ENOTFOUND);
    }

    // A text parameter that fills its buffer without a terminator is taken,
    // and refused by the command.
    remote::Exchange unterminated = client.Send(RequestWriter("modify_cfg")
                                                    .Param(longText.data(), 256)
                                                    .TextParam("k")
                                                    .TextParam("v")
                                                    .Bytes());
    ASSERT_EQ(unterminated.outcome, remote::Outcome::Answered);
    EXPECT_EQ(unterminated.reply.status, Status::Ok);
    // Compare the text of 256 characters above, which is stopped earlier with TELVO_ELONG. Here
    // the parameter check passes, hence status Ok, and the refusal is the command's.
    EXPECT_EQ(ResultOf(unterminated.reply), CFG_EINVAL);

    remote::Exchange list = client.Send(RequestWriter("get_cfg_list").Bytes());
    ASSERT_EQ(list.outcome, remote::Outcome::Answered);
    // None of the refused modifications was made.
    EXPECT_EQ(ResultOf(list.reply), 0);
    StopHost();
}

TEST_F(RemoteE2E, MessageOverTheLimitDropsItsConnectionOnly) {
    StartHost();
    TestClient other(host_->Url());
    // An answered request first, so that this connection is known to be up before the other one is
    // dropped.
    ASSERT_EQ(other.Send(GetCfgs("net", "port")).outcome, remote::Outcome::Answered);
    // Beyond what the transport takes at all, the connection is dropped: no reply.
    {
        // No reply is expected, so a short timeout keeps the test from waiting the default ten
        // seconds.
        TestClient huge(host_->Url(), 500);
        // 2 << 20 is 2097152 bytes, far more than the 70000 that still get a TooLarge reply.
        std::string big(2 << 20, 'x');
        remote::Exchange dropped =
            huge.Send(RequestWriter("get_cfgs").Param(big.data(), big.size()).Bytes());
        // Whether the client sees a timeout or a lost connection does not matter, as long as no
        // reply came.
        EXPECT_NE(dropped.outcome, remote::Outcome::Answered);
    }
    remote::Exchange still = other.Send(GetCfgs("net", "port"));
    ASSERT_EQ(still.outcome, remote::Outcome::Answered) << still.error;
    EXPECT_EQ(still.reply.status, Status::Ok);
    StopHost();
}

TEST_F(RemoteE2E, EightClientsLoseNoModification) {
    StartHost();
    constexpr int kClients = 8;
    // Eight times 1000 different keys, c0k0 to c7k999. No key is written twice, so a lost change
    // lowers the count of entries.
    constexpr int kEach = 1000;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        // t is copied because the loop changes it while the threads run; the rest can be shared by
        // reference since the threads are joined before it goes.
        clients.emplace_back([&, t] {
            TestClient client(host_->Url());
            for (int i = 0; i < kEach; ++i) {
                std::string key = "c" + std::to_string(t) + "k" + std::to_string(i);
                remote::Exchange exchange = client.Send(RequestWriter("modify_cfg")
                                                            .TextParam("load")
                                                            .TextParam(key)
                                                            .TextParam(std::to_string(i))
                                                            .Bytes());
                // A change counts as made only when all three agree: a reply came, the request was
                // accepted, and the command returned 0.
                if (exchange.outcome != remote::Outcome::Answered ||
                    exchange.reply.status != Status::Ok || ResultOf(exchange.reply) != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);

    TestClient client(host_->Url());
    remote::Exchange list = client.Send(RequestWriter("get_cfg_list").Bytes());
    ASSERT_EQ(list.outcome, remote::Outcome::Answered);
    EXPECT_EQ(ResultOf(list.reply), kClients * kEach);
    // One push for the result and one for each entry, 8001 in all.
    EXPECT_EQ(list.reply.pushes.size(), 1u + kClients * kEach);
    StopHost();

    IConfig* cfg = nullptr;
    create_iconfig(&cfg);
    cfg->Load((HostDir() / "data" / "config.dat").c_str());
    EXPECT_EQ(cfg->GetList(nullptr, 0), kClients * kEach);
    // Missing and wrong values are counted together and checked once, so that a broken file gives
    // one failure and not thousands.
    int wrong = 0;
    for (int t = 0; t < kClients; ++t) {
        for (int i = 0; i < kEach; ++i) {
            std::string key = "c" + std::to_string(t) + "k" + std::to_string(i);
            char value[CFG_VALUE_SIZE] = {};
            if (cfg->GetString("load", key.c_str(), value) != 0 || value != std::to_string(i))
                ++wrong;
        }
    }
    release_iconfig(cfg);
    EXPECT_EQ(wrong, 0);
}

TEST_F(RemoteE2E, SigtermDuringLoadLeavesTheSavedFileWhole) {
    // Saving this often lets periodic saves fall among the changes, and perhaps close to the
    // signal.
    StartHost({"--save-every", "1"});
    constexpr int kClients = 8;
    // Guards acknowledged. count is atomic beside it, so the main thread can poll without taking
    // the lock.
    std::mutex mutex;
    std::vector<std::string> acknowledged;
    std::atomic<int> count{0};
    std::atomic<bool> hostGone{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            // A shorter timeout than usual: a client caught waiting when the host stops gives up
            // after a second.
            TestClient client(host_->Url(), 1000);
            // Until the host stops answering; bounded in any case.
            for (int i = 0; i < 200000 && !hostGone; ++i) {
                std::string key = "c" + std::to_string(t) + "k" + std::to_string(i);
                remote::Exchange exchange = client.Send(RequestWriter("modify_cfg")
                                                            .TextParam("load")
                                                            .TextParam(key)
                                                            .TextParam("v" + key)
                                                            .Bytes());
                if (exchange.outcome != remote::Outcome::Answered ||
                    exchange.reply.status != Status::Ok)
                    break;
                // The host answered but did not make the change, so the key must not be looked for
                // in the file.
                if (ResultOf(exchange.reply) != 0) continue;
                std::lock_guard<std::mutex> hold(mutex);
                acknowledged.push_back(key);
                ++count;
            }
        });
    }
    auto deadline = e2e::Clock::now() + std::chrono::seconds(30);
    // The clients are not told to stop at 2000: they keep sending, so the signal arrives under
    // load. The deadline bounds the wait when too few changes get through.
    while (count < 2000 && e2e::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::optional<int> status = host_->Stop(SIGTERM);
    hostGone = true;
    // The threads are joined before the first ASSERT: returning early with a thread still joinable
    // would end the whole test program.
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(status.has_value()) << host_->Output();
    EXPECT_EQ(*status, 0) << host_->Output();
    // Without this floor, a run in which hardly anything was acknowledged would pass the checks
    // below.
    ASSERT_GE(acknowledged.size(), 2000u);

    // Every acknowledged change is in the file, and nothing half-written is left.
    path file = HostDir() / "data" / "config.dat";
    std::string text = ReadAll(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    IConfig* cfg = nullptr;
    create_iconfig(&cfg);
    cfg->Load(file.c_str());
    int missing = 0;
    for (const std::string& key : acknowledged) {
        char value[CFG_VALUE_SIZE] = {};
        // Each value is made from its key, c3k17 holding vc3k17, so a value stored under the wrong
        // key shows as well.
        if (cfg->GetString("load", key.c_str(), value) != 0 || value != "v" + key) ++missing;
    }
    // At least, not exactly: a change may have been made and saved although its reply never
    // reached the client.
    EXPECT_GE(cfg->GetList(nullptr, 0), static_cast<int>(acknowledged.size()));
    release_iconfig(cfg);
    EXPECT_EQ(missing, 0);
    for (const auto& entry : e2e::fs::directory_iterator(HostDir() / "data")) {
        std::string name = entry.path().filename().string();
        // Only the two stores may remain, so a leftover temporary file or the socket fails here.
        EXPECT_TRUE(name == "config.dat" || name == "sys.cfg") << "left behind: " << name;
    }
}

TEST_F(RemoteE2E, SocketPathTooLongLeavesTheHostWithoutRemoteCommands) {
    // 120 characters in the last part alone are over the limit of 107, however short the temporary
    // folder's path is.
    std::string url = "ipc://" + (temp_.Path() / std::string(120, 'p')).string();
    // StartHost would not do here: it waits for the line that says where the host listens, which
    // must not come. TELVO_URL is set in the child only.
    host_.emplace(HostDir(), std::vector<std::string>{"--save-every", "60"},
                  std::vector<std::string>{"TELVO_URL=" + url});
    ASSERT_TRUE(host_->WaitUntilUp("cfgtool serve: not listening")) << host_->Output();
    EXPECT_NE(host_->Output().find("more than the 107 a socket address holds"), std::string::npos)
        << host_->Output();
    // A host that could not listen must still run and end as usual, with status 0 on SIGTERM.
    StopHost();
}

}  // namespace
