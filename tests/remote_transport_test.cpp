// The transport under hostile and broken peers: "cfgtool serve" with the
// real libtelvo.so, raw clients of its framing (zmtp_client.h) that stop at
// any stage or never read, a process that hangs up early again and again,
// and the rules of who may listen where and with which keys.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "remote_client.h"
#include "remote_e2e_support.h"
#include "telvo/telvo_wire.h"
#include "zmtp_client.h"
#include "zmtp_curve.h"

namespace {

using e2e::Clock;
using e2e::fs::path;
using std::chrono::milliseconds;
using telvo::RequestWriter;
using telvo::Status;

// Returns only the command's bytes. Framing is added later, by zmtp::Request for the raw clients
// or by remote::Client::Send for the library, so the same commands can go through either.
std::string GetCfgs(const std::string& section, const std::string& key) {
    return RequestWriter("get_cfgs").TextParam(section).TextParam(key).Bytes();
}

std::string ModifyCfg(const std::string& section, const std::string& key,
                      const std::string& value) {
    return RequestWriter("modify_cfg").TextParam(section).TextParam(key).TextParam(value).Bytes();
}

class Transport : public testing::Test {
  protected:
    // Makes the folder but starts no host: each test does that itself, since the environment and
    // the expected first message differ. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(temp_.Path().empty());
        e2e::fs::create_directory(HostDir());
    }
    path HostDir() const { return temp_.Path() / "host"; }
    std::string SocketPath() const { return (HostDir() / "data" / "telvo.sock").string(); }

    // Waits for the text in up before returning, so a test may dial at once. Tests of a refused
    // listener pass the "not listening" text instead, because the host keeps running in that case
    // and still has to be stopped.
    void StartHost(const std::vector<std::string>& env = {},
                   const std::string& up = "cfgtool serve: listening on ") {
        // emplace destroys a Host left from an earlier call before it builds the new one. Tests
        // that call this in a loop stop the host at the end of each round, so its exit status is
        // still checked.
        host_.emplace(HostDir(), std::vector<std::string>{"--save-every", "0"}, env);
        ASSERT_TRUE(host_->WaitUntilUp(up)) << host_->Output();
    }
    // SIGTERM ends the host, whatever its peers do, within 5 s.
    void StopHostWithinFiveSeconds() {
        auto start = Clock::now();
        // An empty status means that the host had not exited by itself, and that is fatal here
        // because the next check dereferences it. The exit must also be an orderly one with status
        // 0.
        std::optional<int> status = host_->Stop(SIGTERM);
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        ASSERT_TRUE(status.has_value()) << "the host did not exit by itself\n" << host_->Output();
        EXPECT_EQ(*status, 0) << host_->Output();
        EXPECT_LT(took.count(), 5000) << host_->Output();
    }

    e2e::Run Remote(std::vector<std::string> args) {
        args.insert(args.begin(), "remote");
        return e2e::RunCfgtool(temp_.Path(), args);
    }

    // Declared before host_, so it is destroyed after it: the host is gone before its folder is.
    e2e::TempDir temp_{"cfgsvc-transport"};
    std::optional<e2e::Host> host_;
};

// A raw client through its handshake, with one answered request.
void ExpectServing(zmtp::Client& client, uint32_t number) {
    // Nothing needs to be stored first: a get_cfgs for a missing key is still answered with
    // Status::Ok. The reply must carry the request's own number, so an answer left over from
    // another request does not pass. A failed assertion ends this helper, not the calling test.
    ASSERT_TRUE(client.Write(zmtp::Request(number, GetCfgs("net", "port"))));
    auto reply = client.Reply();
    ASSERT_TRUE(reply.has_value()) << "no reply on an established connection";
    EXPECT_EQ(reply->first, number);
    telvo::Reply read;
    ASSERT_TRUE(telvo::ReadReply(reply->second.data(), reply->second.size(), read));
    EXPECT_EQ(read.status, Status::Ok);
}

// Two connections are opened before the damage starts. The raw one is checked after every broken
// peer, which ties a failure to the stage that caused it, and the library's one is checked once at
// the end.
TEST_F(Transport, BrokenPeersAtEveryStageResetNoOtherConnection) {
    StartHost();
    zmtp::Client established(SocketPath());
    ASSERT_TRUE(established.Handshake());
    ExpectServing(established, 1);
    remote::Client library;
    std::string error;
    ASSERT_TRUE(library.Open("ipc://" + SocketPath(), 5000, error)) << error;
    ASSERT_EQ(library.Send(GetCfgs("a", "b")).outcome, remote::Outcome::Answered);

    const std::string greeting = zmtp::Greeting();
    const std::string ready = zmtp::Ready();
    // 1,048,592 bytes of payload, just 16 over 1 MiB.
    const std::string huge = zmtp::Frame(std::string((1 << 20) + 16, 'x'), false);
    std::string tooManyFrames;
    // Six frames holding "1" to "6". The second argument of Frame says that more frames follow, so
    // it is true for the first five and false for the sixth: together they are one complete
    // message.
    for (char c = '1'; c <= '6'; ++c) tooManyFrames += zmtp::Frame(std::string(1, c), c != '6');
    struct Stage {
        const char* name;
        std::string bytes;
    };
    // The stages follow the order of a connection, and later ones repeat the valid bytes of the
    // earlier ones so that the host gets as far as the faulty part. The explicit length of 11
    // keeps the zero bytes inside the version greeting. The mechanism greeting keeps the full 64
    // bytes: 12 of the real one, 5 for "PLAIN" and 47 zeros.
    const Stage stages[] = {
        {"nothing", ""},
        {"part of the greeting", greeting.substr(0, 11)},
        {"the greeting", greeting},
        {"the greeting of another version", std::string("\xff\0\0\0\0\0\0\0\0\x7f\x01", 11)},
        {"the greeting of another mechanism",
         greeting.substr(0, 12) + "PLAIN" + std::string(47, '\0')},
        {"a peer of a type a host does not serve", greeting + zmtp::Ready("PUB")},
        {"part of the ready command", greeting + ready.substr(0, 9)},
        {"a frame before the ready command", greeting + zmtp::Frame("x", false)},
        {"part of a request", greeting + ready + zmtp::Request(7, GetCfgs("a", "b")).substr(0, 9)},
        {"a request and no wait for its reply",
         greeting + ready + zmtp::Request(8, GetCfgs("a", "b"))},
        {"a frame over the size limit", greeting + ready + huge},
        {"a message of too many frames", greeting + ready + tooManyFrames},
        {"garbage", std::string(200, '\x55')},
    };
    // Each stage a few times over, in between the established clients' requests.
    for (int round = 0; round < 4; ++round) {
        // Four rounds of 13 stages make 52 broken connections. The number 100 + round repeats
        // within a round, which does no harm because each reply is read before the next request is
        // sent.
        for (const Stage& stage : stages) {
            SCOPED_TRACE(std::string("a peer that sends ") + stage.name + " and hangs up");
            {
                // The inner block ends this client's life before the established client is asked,
                // so the host has the hang-up to deal with as well as the bytes.
                zmtp::Client broken(SocketPath());
                ASSERT_TRUE(broken.Connected());
                // The result is ignored: the host may drop the connection before it has taken
                // everything, as with the oversized frame.
                broken.Write(stage.bytes);
            }
            ExpectServing(established, 100 + round);
        }
    }
    // A message of too many frames was ignored, and its connection kept.
    {
        // In the stages above the peer hung up, so nothing showed what became of its connection.
        // Here it stays open, and the reply to request 9 on the same connection shows that the six
        // frames were skipped as a whole and framing was not lost.
        zmtp::Client odd(SocketPath());
        ASSERT_TRUE(odd.Handshake());
        ASSERT_TRUE(odd.Write(tooManyFrames));
        ExpectServing(odd, 9);
    }
    EXPECT_EQ(library.Send(GetCfgs("a", "b")).outcome, remote::Outcome::Answered);
    zmtp::Client fresh(SocketPath());
    ASSERT_TRUE(fresh.Handshake());
    ExpectServing(fresh, 2);
    StopHostWithinFiveSeconds();
}

// Connects to the socket and hangs up at once, again and again, until killed.
pid_t HangUpForever(const std::string& socketPath) {
    // Filled in before the fork, so the child's loop needs nothing but system calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    pid_t pid = fork();
    // Returns the child's pid to the parent, or -1 when fork failed, which the caller checks. The
    // child never gets past the loop below; if it returned, it would run the rest of the test a
    // second time.
    if (pid != 0) return pid;
    // Ends the child with the test process if that dies before it reaches its own kill.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // The result is ignored on purpose: once the host has stopped, connects fail and the loop
        // simply goes on until the child is killed.
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(fd);
        timespec pause{0, 1000000};  // 1000 hang-ups a second at most
        nanosleep(&pause, nullptr);
    }
}

TEST_F(Transport, HangUpFloodUnderLoadFailsNoRequestAndSigtermStillEndsTheHost) {
    StartHost();
    pid_t flood = HangUpForever(SocketPath());
    ASSERT_GT(flood, 0);
    constexpr int kClients = 16;
    std::atomic<int> failures{0};
    std::atomic<int> answered{0};
    // One deadline for all threads, set before they start, so opening a connection uses up part of
    // the 1.5 s. It is checked before each request, and one already under way is allowed to
    // finish.
    auto end = Clock::now() + std::chrono::milliseconds(1500);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            remote::Client client;
            std::string error;
            if (!client.Open("ipc://" + SocketPath(), 3000, error)) {
                ++failures;
                return;
            }
            for (int i = 0; Clock::now() < end; ++i) {
                // Thread and counter make every key distinct, such as "c3k17", and the "k" between
                // them keeps c1k11 apart from c11k1. Each answered request therefore adds exactly
                // one entry, which the count below relies on.
                remote::Exchange exchange = client.Send(
                    ModifyCfg("load", "c" + std::to_string(t) + "k" + std::to_string(i), "v"));
                if (exchange.outcome == remote::Outcome::Answered &&
                    exchange.reply.status == Status::Ok)
                    ++answered;
                else
                    ++failures;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);
    // Guards against passing with hardly any load: the 16 clients together must manage over 1000
    // requests, about 42 a second each.
    EXPECT_GT(answered.load(), 1000);
    // A new client is served while the flood goes on.
    e2e::Run run = Remote({"--url", HostDir().string(), "get_cfg_list"});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, 0) << run.err;
    EXPECT_NE(run.out.find("result: " + std::to_string(answered.load()) + " (entries)"),
              std::string::npos)
        << run.out;
    StopHostWithinFiveSeconds();
    // Killed only after the host has ended, so that SIGTERM is tested with the flood still
    // running. waitpid then reaps the child.
    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
}

TEST_F(Transport, ClientThatNeverReadsDelaysNoOneAndIsServedNoMore) {
    StartHost();
    // Replies of some kilobytes, so that the never-reader's buffers fill soon.
    remote::Client good;
    std::string error;
    ASSERT_TRUE(good.Open("ipc://" + SocketPath(), 1000, error)) << error;
    constexpr int kEntries = 200;
    // The keys take 1,090 bytes and the values 4,000. The number of entries is also the baseline
    // for the last check, so the good client changes nothing after this.
    for (int i = 0; i < kEntries; ++i)
        ASSERT_EQ(
            good.Send(ModifyCfg("s", "key" + std::to_string(i), std::string(20, 'v'))).outcome,
            remote::Outcome::Answered);

    zmtp::Client reader(SocketPath());
    ASSERT_TRUE(reader.Handshake());
    timeval limit{5, 0};
    // Without a limit, a host that stopped reading would block Write, and with it the join below,
    // for good. With it, a stuck Write fails after 5 s and shows up as too small a count in sent.
    setsockopt(reader.Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Far more replies than the host queues for a connection (over 1 MiB,
    // beyond the system's buffers too), then changes.
    std::atomic<int> sent{0};
    // Only this thread uses reader until the join; sent is the one thing it shares with the main
    // thread. The 400 list requests stop at the first failed write, while the 20 changes are each
    // tried.
    std::thread neverReads([&] {
        const std::string list = zmtp::Request(1, RequestWriter("get_cfg_list").Bytes());
        for (int i = 0; i < 400 && reader.Write(list); ++i) ++sent;
        for (int i = 0; i < 20; ++i)
            if (reader.Write(zmtp::Request(2, ModifyCfg("never", "k" + std::to_string(i), "v"))))
                ++sent;
    });
    // Meanwhile every reply to the good client comes in time (its timeout
    // is 1 s), and the host reads all of the never-reader's requests.
    int late = 0;
    // Any outcome but Answered counts as late. These 1000 requests compete with the writing
    // thread; the 200 after the join run when that thread has finished but its replies are still
    // unread.
    for (int i = 0; i < 1000; ++i)
        late += good.Send(GetCfgs("s", "key1")).outcome == remote::Outcome::Answered ? 0 : 1;
    neverReads.join();
    for (int i = 0; i < 200; ++i)
        late += good.Send(GetCfgs("s", "key1")).outcome == remote::Outcome::Answered ? 0 : 1;
    EXPECT_EQ(late, 0);
    EXPECT_EQ(sent.load(), 420);
    // Its queue full, the host performed none of its later requests.
    remote::Exchange list = good.Send(RequestWriter("get_cfg_list").Bytes());
    ASSERT_EQ(list.outcome, remote::Outcome::Answered);
    int32_t count = 0;
    // The first value of the first push is the command's result, here the number of entries. It is
    // copied out because the bytes need not be aligned for an int32_t. The 20 changes used new
    // keys, so had they been performed the count would be 220, not 200.
    memcpy(&count, list.reply.pushes.at(0).values.at(0).data(), 4);
    EXPECT_EQ(count, kEntries);
    StopHostWithinFiveSeconds();
}

TEST_F(Transport, SigtermEndsTheHostWhilePeersHangInEveryStage) {
    StartHost();
    std::vector<std::unique_ptr<zmtp::Client>> peers;
    // Peers 0, 6 and 7 connect and send nothing; 1 stops inside the greeting, 2 after it, 3 after
    // the handshake, 4 leaves its replies unread and 5 leaves a message open. The vector outlives
    // the stop, so the host has to exit with the connections still held open by their peers.
    for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<zmtp::Client>(SocketPath()));
    peers[1]->Write(zmtp::Greeting().substr(0, 20));
    peers[2]->Write(zmtp::Greeting());
    ASSERT_TRUE(peers[3]->Handshake());
    ASSERT_TRUE(peers[4]->Handshake());
    for (int i = 0; i < 2000; ++i) peers[4]->Write(zmtp::Request(i, GetCfgs("a", "b")));
    ASSERT_TRUE(peers[5]->Handshake());
    peers[5]->Write(zmtp::Frame("x", true));  // a message begun, never ended
    StopHostWithinFiveSeconds();
}

// Files that run a host's descriptors out: the listener keeps a reserve and
// takes new connections all the same.
TEST_F(Transport, NewConnectionsAreTakenWhenAppendFilesUseEveryDescriptor) {
    // The limit is lowered in the shell, so it binds the host and not the test. exec replaces the
    // shell under the same pid, so the later SIGTERM reaches the host itself. The program and
    // folder come in as $0 and $1, which avoids quoting them inside the script.
    std::string script = "ulimit -n 64 && exec \"$0\" serve --dir \"$1\" --save-every 0";
    path out = temp_.Path() / "low.out";
    path err = temp_.Path() / "low.err";
    e2e::Child host({"/bin/sh", "-c", script, e2e::CfgtoolPath(), HostDir().string()}, out, err);
    ASSERT_TRUE(e2e::WaitForText(out, "listening on", std::chrono::seconds(20))) << ReadAll(err);

    remote::Client filler;
    std::string error;
    ASSERT_TRUE(filler.Open("ipc://" + SocketPath(), 3000, error)) << error;
    int opened = 0;
    bool exhausted = false;
    // 100 distinct files are more than 64 descriptors can hold, so the loop must meet a refusal
    // before it runs out. It stops at the first one, leaving the files opened so far to use up the
    // descriptors.
    for (int i = 0; i < 100 && !exhausted; ++i) {
        remote::Exchange exchange = filler.Send(RequestWriter("files_writes")
                                                    .TextParam("f" + std::to_string(i) + ".log")
                                                    .TextParam("x")
                                                    .IntParam(-1)
                                                    .Bytes());
        // Running out must not cost the connection: the request is still answered, and the failure
        // shows only as a nonzero result in the reply.
        ASSERT_EQ(exchange.outcome, remote::Outcome::Answered);
        int32_t result = 0;
        memcpy(&result, exchange.reply.pushes.at(0).values.at(0).data(), 4);
        exhausted = result != 0;
        opened += result == 0 ? 1 : 0;
    }
    ASSERT_TRUE(exhausted) << "the append-files did not run the descriptors out";
    EXPECT_GT(opened, 20);  // most of the 64 went to append-files
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("new connection " + std::to_string(i));
        // Closed at the end of each round, so the ten connections come one after another, beside
        // filler, which stays open throughout.
        zmtp::Client fresh(SocketPath());
        ASSERT_TRUE(fresh.Handshake());
        ExpectServing(fresh, static_cast<uint32_t>(i));
    }
    host.Signal(SIGTERM);
    std::optional<int> status = host.Wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << ReadAll(err);
    EXPECT_EQ(*status, 0) << ReadAll(err);
}

// ---- Who may listen where ----

TEST_F(Transport, NetworkListenersWithoutKeysAreRefusedWhateverTheSpelling) {
    struct Case {
        std::string url;
        bool plainOptIn;
    };
    // One port serves every case, so the probe below can use the same address each time.
    std::string port = std::to_string(e2e::FreePorts(1)[0]);
    // Without the opt-in even loopback tcp is refused, however the scheme is spelled. With it,
    // these are still refused: ws on loopback, wildcard addresses, an interface name and udp. The
    // one form that the opt-in does admit is covered by the next test.
    const Case cases[] = {
        {"tcp://127.0.0.1:" + port, false},
        {"TCP://0.0.0.0:" + port, false},
        {"Tcp://[::1]:" + port, false},
        {"tcp://:" + port, false},
        {"tcp://*:" + port, false},
        {"ws://0.0.0.0:" + port + "/x", false},
        {"ws://127.0.0.1:" + port + "/x", true},
        {"tcp://0.0.0.0:" + port, true},
        {"tcp://*:" + port, true},
        {"tcp://lo:" + port, true},
        {"inproc://telvo", false},
        {"udp://127.0.0.1:" + port, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + (c.plainOptIn ? " with the plain loopback opt-in" : ""));
        std::vector<std::string> env{"TELVO_URL=" + c.url};
        if (c.plainOptIn) env.push_back("TELVO_PLAIN_LOOPBACK=1");
        StartHost(env, "cfgtool serve: not listening");
        std::string output = host_->Output();
        EXPECT_NE(output.find("telvo: not listening on " + c.url), std::string::npos) << output;
        std::string why;
        EXPECT_FALSE(remote::Probe("tcp://127.0.0.1:" + port, 200, why)) << "something listens";
        // A refused address must not make the host fall back to its local socket.
        EXPECT_FALSE(e2e::fs::exists(HostDir() / "data" / "telvo.sock"));
        StopHostWithinFiveSeconds();
    }
}

TEST_F(Transport, PlainTcpOnlyOnLoopbackAndOnlyWhenOptedInWithAWarning) {
    std::string url = "tcp://127.0.0.1:" + std::to_string(e2e::FreePorts(1)[0]);
    StartHost({"TELVO_URL=" + url, "TELVO_PLAIN_LOOPBACK=1"});
    EXPECT_NE(host_->Output().find("listening on " + url), std::string::npos);
    EXPECT_NE(host_->Output().find("telvo: warning: serving plain tcp"), std::string::npos);
    // The exchange uses no key on either side, which shows that the listener really serves plain
    // clients and does not just announce itself.
    e2e::Run set = Remote({"--url", url, "modify_cfg", "a", "b", "c"});
    ASSERT_TRUE(set.status.has_value());
    EXPECT_EQ(*set.status, 0) << set.out << set.err;
    StopHostWithinFiveSeconds();
}

// Keys made at test time by "cfgtool keys".
class Keys : public Transport {
  protected:
    void SetUp() override {
        Transport::SetUp();
        // MakeKeys can only end itself when an assertion fails; the macro passes that on and ends
        // SetUp too. The base SetUp comes first because it checks the temporary folder.
        ASSERT_NO_FATAL_FAILURE(MakeKeys(KeyDir(), {"--client", "alice", "--client", "bob"}));
        // A second, unrelated set, which gives the tests two wrong keys: a client key missing from
        // the host's list, and the public key of a different host.
        ASSERT_NO_FATAL_FAILURE(MakeKeys(temp_.Path() / "other", {"--client", "mallory"}));
        url_ = "tcp://127.0.0.1:" + std::to_string(e2e::FreePorts(1)[0]);
    }
    void MakeKeys(const path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"keys", dir.string()});
        e2e::Run run = e2e::RunCfgtool(temp_.Path(), args);
        ASSERT_TRUE(run.status.has_value());
        ASSERT_EQ(*run.status, 0) << run.err;
    }
    path KeyDir() const { return temp_.Path() / "keys"; }
    std::vector<std::string> HostEnv(const std::string& url) const {
        return {"TELVO_URL=" + url, "TELVO_HOST_KEY=" + (KeyDir() / "host.key").string(),
                "TELVO_CLIENT_KEYS=" + (KeyDir() / "clients").string()};
    }
    std::string url_;
};

TEST_F(Keys, KeyFilesAreMadePrivateAndNeverOverwritten) {
    for (const char* name : {"host.key", "alice.key", "bob.key"}) {
        // The mask drops the file type bits that st_mode also holds, leaving the permissions to
        // compare.
        struct stat info {};
        ASSERT_EQ(stat((KeyDir() / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    std::string host = ReadAll(KeyDir() / "host.key");
    e2e::Run again = e2e::RunCfgtool(temp_.Path(), {"keys", KeyDir().string(), "--client", "bob"});
    ASSERT_TRUE(again.status.has_value());
    EXPECT_EQ(*again.status, 1);
    EXPECT_NE(again.err.find("bob.key exists"), std::string::npos) << again.err;
    // A new client joins the list; the host keeps its key.
    e2e::Run carol =
        e2e::RunCfgtool(temp_.Path(), {"keys", KeyDir().string(), "--client", "carol"});
    ASSERT_TRUE(carol.status.has_value());
    EXPECT_EQ(*carol.status, 0) << carol.err;
    EXPECT_EQ(ReadAll(KeyDir() / "host.key"), host);
    // Read after both runs: the refused one for bob must not have damaged the list, and the one
    // for carol must have added to it instead of replacing it.
    std::string clients = ReadAll(KeyDir() / "clients");
    for (const char* name : {"alice", "bob", "carol"})
        EXPECT_NE(clients.find("client " + std::string(name)), std::string::npos) << clients;
}

TEST_F(Keys, OnlyClientsWithKnownKeysAreServed) {
    // The same key as alice's, which the host accepts, so only the file mode can explain the
    // failure of this case.
    path loose = temp_.Path() / "loose.key";
    e2e::fs::copy_file(KeyDir() / "alice.key", loose);
    ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
    for (const std::string& url :
         {url_, "ws://127.0.0.1:" + std::to_string(e2e::FreePorts(1)[0]) + "/c"}) {
        SCOPED_TRACE(url);
        StartHost(HostEnv(url));
        std::string hostPublic = (KeyDir() / "host.pub").string();
        struct Case {
            const char* who;
            std::vector<std::string> keys;  // cfgtool remote's options
            int status;
            const char* says;  // in stderr
        };
        // The order matters. Every case writes its own name to the same entry, with the two
        // accepted clients first and bob last of them. If any of the four refused ones got
        // through, the final read would show its name instead of "bob".
        const Case cases[] = {
            {"alice",
             {"--key", (KeyDir() / "alice.key").string(), "--host-key", hostPublic},
             0,
             ""},
            {"bob", {"--key", (KeyDir() / "bob.key").string(), "--host-key", hostPublic}, 0, ""},
            {"a client of no key", {}, 1, "the handshake with the host failed"},
            {"mallory, whose key the host does not know",
             {"--key", (temp_.Path() / "other" / "mallory.key").string(), "--host-key", hostPublic},
             1,
             "the host refused this client's key"},
            {"alice, with her key in a file that others may read",
             {"--key", loose.string(), "--host-key", hostPublic},
             1,
             "mode 0644"},
            {"alice, taking another host's key for this one's",
             {"--key", (KeyDir() / "alice.key").string(), "--host-key",
              (temp_.Path() / "other" / "host.pub").string()},
             1,
             "the handshake with the host failed"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.who);
            // Bounds the cases in which the handshake does not complete.
            std::vector<std::string> args{"--url", url, "--timeout", "1500"};
            args.insert(args.end(), c.keys.begin(), c.keys.end());
            args.insert(args.end(), {"modify_cfg", "who", "last", c.who});
            e2e::Run run = Remote(args);
            ASSERT_TRUE(run.status.has_value());
            EXPECT_EQ(*run.status, c.status) << run.out << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        }
        // Only the known clients' changes were made.
        e2e::Run get = Remote({"--url", url, "--key", (KeyDir() / "alice.key").string(),
                               "--host-key", hostPublic, "get_cfgs", "who", "last"});
        EXPECT_EQ(get.out, "result: 0 ok\nvalue: bob\n") << get.err;
        StopHostWithinFiveSeconds();
    }
}

// The raw CURVE client (the benchmark's) against the real host: it is
// served with a known key, in boxes both ways, and refused with another.
TEST_F(Keys, RawCurveClientIsServedWithAKnownKeyAndRefusedWithAnother) {
    StartHost(HostEnv(url_));
    // Uses EXPECT because an ASSERT cannot stand in a function that returns a value.
    auto keysOf = [&](const path& pair, const path& hostPublic) {
        zmtp::CurveKeys keys;
        std::string why;
        EXPECT_TRUE(zmtp::ReadCurveKeys(pair.string(), hostPublic.string(), keys, why)) << why;
        return keys;
    };
    {
        zmtp::CurveClient alice(zmtp::Dial(url_),
                                keysOf(KeyDir() / "alice.key", KeyDir() / "host.pub"));
        std::string why;
        ASSERT_TRUE(alice.Handshake(&why)) << why;
        // A value long enough for frames of 8-byte lengths, in both directions.
        const std::string value(250, 'v');
        // Sent in this order so that the second reads back what the first stored; the third asks
        // for a key that was never set.
        const std::string requests[] = {ModifyCfg("raw", "k", value), GetCfgs("raw", "k"),
                                        GetCfgs("raw", "none")};
        for (uint32_t i = 0; i < 3; ++i) {
            // Request is a member of the client here, unlike the free zmtp::Request, since the
            // message is encrypted with the keys of this session.
            ASSERT_TRUE(alice.Write(alice.Request(40 + i, requests[i])));
            auto reply = alice.Reply();
            ASSERT_TRUE(reply.has_value()) << "request " << i;
            EXPECT_EQ(reply->first, 40 + i);
            telvo::Reply read;
            ASSERT_TRUE(telvo::ReadReply(reply->second.data(), reply->second.size(), read));
            EXPECT_EQ(read.status, Status::Ok);
            if (i == 1) {
                // The first push holds the result and the second the value. A missing key is no
                // error: the status stays Ok and only the second push is absent.
                ASSERT_EQ(read.pushes.size(), 2u);
                EXPECT_EQ(read.pushes[1].values.at(0), value);
            }
            if (i == 2) {
                EXPECT_EQ(read.pushes.size(), 1u);  // the result only: no such key
            }
        }
    }
    struct Case {
        const char* who;
        path pair, hostPublic;
        const char* why;
    };
    // The two fail at different steps. With the wrong host key the host cannot open the client's
    // first message, so no WELCOME comes back. Mallory has the right host key and gets further,
    // until the host learns her own key and answers with an error.
    const Case refused[] = {
        {"mallory, whose key the host does not know", temp_.Path() / "other" / "mallory.key",
         KeyDir() / "host.pub", "ERROR 400"},
        {"alice, taking another host's key for this one's", KeyDir() / "alice.key",
         temp_.Path() / "other" / "host.pub", "no WELCOME"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.who);
        zmtp::CurveClient client(zmtp::Dial(url_), keysOf(c.pair, c.hostPublic));
        std::string why;
        EXPECT_FALSE(client.Handshake(&why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // Nothing it sends then is performed.
        client.Write(client.Request(1, ModifyCfg("raw", "k", c.who)));
    }
    // Read by another client than the one that wrote it. Either refused client would have replaced
    // the 250 characters with its own description.
    e2e::Run get = Remote({"--url", url_, "--key", (KeyDir() / "bob.key").string(), "--host-key",
                           (KeyDir() / "host.pub").string(), "get_cfgs", "raw", "k"});
    EXPECT_EQ(get.out, "result: 0 ok\nvalue: " + std::string(250, 'v') + "\n") << get.err;
    StopHostWithinFiveSeconds();
}

TEST_F(Keys, HostRefusesKeysThatOthersMayRead) {
    // Read access for the group alone is enough to refuse the key.
    ASSERT_EQ(chmod((KeyDir() / "host.key").c_str(), 0640), 0);
    StartHost(HostEnv(url_), "cfgtool serve: not listening");
    EXPECT_NE(host_->Output().find("mode 0640"), std::string::npos) << host_->Output();
    StopHostWithinFiveSeconds();
    // Half the credentials are no credentials.
    ASSERT_EQ(chmod((KeyDir() / "host.key").c_str(), 0600), 0);
    StartHost({"TELVO_URL=" + url_, "TELVO_HOST_KEY=" + (KeyDir() / "host.key").string()},
              "cfgtool serve: not listening");
    EXPECT_NE(host_->Output().find("needs both TELVO_HOST_KEY and TELVO_CLIENT_KEYS"),
              std::string::npos)
        << host_->Output();
    StopHostWithinFiveSeconds();
}

// ---- The client's manners ----

TEST_F(Transport, RemoteFindsTheHostByFolderOrSocketAndFailsAtOnceWithoutOne) {
    StartHost();
    // The host's folder, its data folder, the socket's path and the ipc address all have to lead
    // to the same host.
    for (const std::string& where : {HostDir().string(), (HostDir() / "data").string(),
                                     SocketPath(), "ipc://" + SocketPath()}) {
        e2e::Run run = Remote({"--url", where, "modify_cfg", "a", "b", "c"});
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status, 0) << where << "\n" << run.err;
    }
    e2e::Run json = Remote({"--url", HostDir().string(), "--format", "json", "get_cfgs", "a", "b"});
    EXPECT_EQ(json.out,
              "{\"command\":\"get_cfgs\",\"meaning\":\"ok\",\"result\":0,\"status\":\"ok\","
              "\"value\":\"c\"}\n");
    e2e::Run files = Remote({"--url", HostDir().string(), "--format", "json", "files_get_list"});
    EXPECT_EQ(files.out,
              "{\"command\":\"files_get_list\",\"count_of\":\"bytes of names\",\"files\":[],"
              "\"result\":0,\"status\":\"ok\"}\n");
    // A 40-character key is rejected by the command, and the run exits with 1. Finding no host
    // gives 2 below, so scripts can tell the two apart.
    e2e::Run bad = Remote(
        {"--url", HostDir().string(), "--format", "json", "get_cfgs", "a", std::string(40, 'k')});
    EXPECT_EQ(*bad.status, 1);
    EXPECT_NE(bad.out.find("\"status\":\"wrong parameters\""), std::string::npos) << bad.out;
    StopHostWithinFiveSeconds();

    // No host: at once, and saying so, not after the timeout.
    for (const std::string& where : {HostDir().string(), (temp_.Path() / "nowhere").string(),
                                     "tcp://127.0.0.1:" + std::to_string(e2e::FreePorts(1)[0])}) {
        auto start = Clock::now();
        // The timeout is twice the 5 s allowed below, so a client that waited it out would fail
        // the check.
        e2e::Run run = Remote({"--url", where, "--timeout", "10000", "get_cfg_list"});
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status, 2) << where;
        EXPECT_NE(run.err.find("cfgtool remote: no host at "), std::string::npos) << run.err;
        EXPECT_LT(took.count(), 5000) << where;
    }
}

}  // namespace
