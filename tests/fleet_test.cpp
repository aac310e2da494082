// cfgtool fleet against a real etcd cluster: three members on free loopback
// ports with their data in a temporary folder, five hosts ("cfgtool serve")
// each with its agent. The cases share one cluster and one fleet of hosts
// and run in order; each leaves the hosts converged for the next.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "etcd_cluster.h"
#include "fleet_etcd.h"
#include "remote_client.h"
#include "remote_e2e_support.h"
#include "telvo/telvo_wire.h"

namespace {

namespace fs = e2e::fs;
using e2e::Clock;
using namespace std::chrono_literals;
using e2e::Cluster;
using e2e::Program;

constexpr int kHosts = 5;
const std::string kFleet = "t";

struct Setting {
    std::string store, section, key;
    bool operator<(const Setting& o) const {
        return std::tie(store, section, key) < std::tie(o.store, o.section, o.key);
    }
    bool operator==(const Setting& o) const = default;
};
using Settings = std::map<Setting, std::string>;

// A host's settings through its remote commands: every user entry, and the
// values of the sys names asked for.
class HostReader {
  public:
    explicit HostReader(const std::string& url) {
        std::string error;
        opened_ = client_.Open(url, 2000, error);
    }
    std::optional<Settings> Read(const std::set<Setting>& sysNames) {
        Settings out;
        auto list = Call(telvo::RequestWriter("get_cfg_list"));
        if (!list || list->status != telvo::Status::Ok) return std::nullopt;
        for (size_t i = 1; i < list->pushes.size(); ++i) {
            const auto& names = list->pushes[i].values;
            if (names.size() != 2) return std::nullopt;
            auto value = Get("get_cfgs", names[0], names[1]);
            if (!value) return std::nullopt;
            out[{"user", names[0], names[1]}] = *value;
        }
        for (const Setting& name : sysNames)
            if (auto value = Get("get_sys_cfgs", name.section, name.key); value && !value->empty())
                out[name] = *value;
        return out;
    }

  private:
    std::optional<telvo::Reply> Call(const telvo::RequestWriter& request) {
        if (!opened_) return std::nullopt;
        remote::Exchange exchange = client_.Send(request.Bytes());
        if (exchange.outcome != remote::Outcome::Answered) return std::nullopt;
        return exchange.reply;
    }
    // The value, "" when the store has none, nothing when the call failed.
    std::optional<std::string> Get(const char* command, const std::string& section,
                                   const std::string& key) {
        telvo::RequestWriter request(command);
        request.TextParam(section).TextParam(key);
        auto reply = Call(request);
        if (!reply || reply->status != telvo::Status::Ok) return std::nullopt;
        if (reply->pushes.size() < 2) return std::string();
        return reply->pushes[1].values.at(0);
    }
    remote::Client client_;
    bool opened_ = false;
};

class FleetTest : public testing::Test {
  protected:
    // One cluster and one fleet of hosts for every case, in a temporary
    // folder on tmpfs where there is one: etcd syncs every write.
    static void SetUpTestSuite() {
        const char* shm = "/dev/shm";
        if (getenv("TMPDIR") == nullptr && access(shm, W_OK) == 0) setenv("TMPDIR", shm, 1);
        ASSERT_EQ(access(Program("etcd").c_str(), X_OK), 0)
            << "no etcd on PATH: scripts/setup test installs etcd-server";
        temp_ = new e2e::TempDir("fleet_test");
        cluster_ = new Cluster(temp_->Path());
        etcd_ = new etcd::Client(cluster_->List(), {}, 2000);
        auto deadline = Clock::now() + 30s;
        while (!etcd_->Put("/probe", "up") && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        for (int i = 0; i < kHosts; ++i) {
            fs::create_directory(HostDir(i));
            StartHost(i);
            StartAgent(i);
        }
    }
    static void TearDownTestSuite() {
        for (auto& agent : agents_) agent.reset();
        for (auto& host : hosts_) host.reset();
        delete etcd_;
        delete cluster_;
        delete temp_;
    }
    void SetUp() override { ASSERT_NE(cluster_, nullptr); }

    static std::string HostName(int i) { return "h" + std::to_string(i + 1); }
    static fs::path HostDir(int i) { return temp_->Path() / HostName(i); }
    static std::string Url(int i) { return "ipc://" + (HostDir(i) / "data/telvo.sock").string(); }

    // The hosts save only when stopped: one killed loses what it was given.
    static void StartHost(int i) {
        hosts_[i].emplace(HostDir(i), std::vector<std::string>{"--save-every", "0"});
        ASSERT_TRUE(hosts_[i]->WaitUntilUp()) << hosts_[i]->Output();
    }
    static void StartAgent(int i) {
        std::vector<std::string> argv{e2e::CfgtoolPath(),
                                      "fleet",
                                      "--etcd",
                                      cluster_->Endpoints(),
                                      "--fleet",
                                      kFleet,
                                      "agent",
                                      "--host",
                                      HostName(i),
                                      "--url",
                                      Url(i),
                                      "--state",
                                      (HostDir(i) / "fleet.state").string(),
                                      "--ttl",
                                      "2",
                                      "--verify-every",
                                      "1"};
        agents_[i].emplace(argv, AgentLog(i, ".out"), AgentLog(i, ".err"));
    }
    static fs::path AgentLog(int i, const char* what) {
        return temp_->Path() / (HostName(i) + ".agent" + what);
    }

    static std::string Key(const std::string& level, const Setting& s) {
        return "/cfgsvc/" + kFleet + "/" + level + "/" + s.store + "/" + s.section + "/" + s.key;
    }
    static std::string HostLevel(int i) { return "host/" + HostName(i); }

    // Writes through etcd and into the model of what should take effect.
    void Put(const std::string& level, const Setting& s, const std::string& value) {
        ASSERT_TRUE(etcd_->Put(Key(level, s), value));
        (level == "all" ? fleet_ : own_[level])[s] = value;
    }
    void Delete(const std::string& level, const Setting& s) {
        int64_t deleted = 0;
        ASSERT_TRUE(etcd_->Delete(Key(level, s), "", deleted));
        (level == "all" ? fleet_ : own_[level]).erase(s);
    }

    // What host i should hold: its own values over the fleet's, and what it
    // held of its own that the fleet never named.
    Settings Expected(int i) {
        Settings out = local_[i];
        for (const auto& [s, v] : fleet_) out[s] = v;
        for (const auto& [s, v] : own_[HostLevel(i)]) out[s] = v;
        return out;
    }
    std::set<Setting> SysNames() {
        std::set<Setting> names;
        for (const auto& [level, values] : own_)
            for (const auto& entry : values) names.insert(entry.first);
        for (const auto& entry : fleet_) names.insert(entry.first);
        for (const Setting& s : removedSys_) names.insert(s);
        std::set<Setting> sys;
        for (const Setting& s : names)
            if (s.store == "sys") sys.insert(s);
        return sys;
    }

    // Waits until every host (or host only) holds exactly what it should.
    void ExpectConverged(std::chrono::seconds timeout = 30s, int only = -1) {
        auto deadline = Clock::now() + timeout;
        for (int i = 0; i < kHosts; ++i) {
            if (only >= 0 && i != only) continue;
            HostReader reader(Url(i));
            Settings expected = Expected(i);
            std::optional<Settings> held;
            while (Clock::now() < deadline) {
                held = reader.Read(SysNames());
                if (held == expected) break;
                std::this_thread::sleep_for(100ms);
            }
            ASSERT_TRUE(held.has_value()) << HostName(i) << " unreadable";
            ASSERT_EQ(held->size(), expected.size()) << HostName(i) << " " << AgentOutput(i);
            EXPECT_TRUE(*held == expected) << HostName(i) << " holds other values";
        }
    }
    static std::string AgentOutput(int i) {
        return ReadAll(AgentLog(i, ".out")) + ReadAll(AgentLog(i, ".err"));
    }

    e2e::Run Fleet(std::vector<std::string> args) {
        args.insert(args.begin(), {"fleet", "--etcd", cluster_->Endpoints(), "--fleet", kFleet});
        return e2e::RunCfgtool(temp_->Path(), args);
    }
    // The status key of host i, parsed; nothing when it is gone.
    std::optional<etcd::json> StatusOf(int i) {
        std::vector<etcd::KeyValue> kvs;
        int64_t revision = 0;
        if (!etcd_->Range("/cfgsvc/" + kFleet + "/status/" + HostName(i), "", 0, kvs, revision) ||
            kvs.empty())
            return std::nullopt;
        return etcd::json::parse(kvs[0].value);
    }

    static inline e2e::TempDir* temp_ = nullptr;
    static inline Cluster* cluster_ = nullptr;
    static inline etcd::Client* etcd_ = nullptr;
    static inline std::optional<e2e::Host> hosts_[kHosts];
    static inline std::optional<e2e::Child> agents_[kHosts];
    // The model: the fleet's values, each host's own, what hosts hold of their own.
    static inline Settings fleet_;
    static inline std::map<std::string, Settings> own_;
    static inline Settings local_[kHosts];
    static inline std::set<Setting> removedSys_;
};

Setting User(int i) {
    return {"user", "s" + std::to_string(i % 40), "k" + std::to_string(i)};
}
Setting Sys(int i) {
    return {"sys", "sys" + std::to_string(i % 5), "k" + std::to_string(i)};
}

// 1,000 keys: 500 for the fleet (some in the system store), 100 for each
// host, half of those over fleet names. Then each level falls back: a
// host's key deleted gives the fleet's value, the fleet's deleted under a
// host key changes nothing there, both deleted removes the setting. A
// setting the host had of its own, never named by the fleet, stays.
TEST_F(FleetTest, EveryHostHoldsExactlyItsEffectiveSettings) {
    {
        // Made on host 1 before the fleet names it, through the remote commands.
        e2e::Run run = e2e::RunCfgtool(temp_->Path(),
                                       {"remote", "--url", Url(0), "modify_cfg", "own", "x", "1"});
        ASSERT_EQ(run.status, 0) << run.err;
        local_[0][{"user", "own", "x"}] = "1";
    }
    for (int i = 0; i < 450; ++i) Put("all", User(i), "v" + std::to_string(i));
    for (int i = 0; i < 50; ++i) Put("all", Sys(i), "sys" + std::to_string(i));
    for (int h = 0; h < kHosts; ++h)
        for (int i = 0; i < 100; ++i) {
            // Even: over a fleet name; odd: the host's alone.
            Setting s = i % 2 == 0 ? User(i) : User(1000 + i);
            if (i % 10 == 4) s = Sys(i);
            Put(HostLevel(h), s, HostName(h) + "-" + std::to_string(i));
        }
    ExpectConverged();

    // Every host has keys of its own over User(0), User(2), User(6), Sys(4).
    Delete(HostLevel(1), User(0));  // h2 falls back to the fleet's
    Delete("all", User(2));         // the host keys over it stay
    Delete(HostLevel(2), User(6));
    Delete("all", User(6));  // h3: both gone, removed; the others keep their own
    Delete(HostLevel(0), Sys(4));
    Delete("all", Sys(4));   // the same in the system store, on h1
    Delete("all", User(3));  // no host key: removed everywhere
    removedSys_.insert(Sys(4));
    ExpectConverged();

    auto status = StatusOf(3);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["error"], "");
    EXPECT_GT((*status)["revision"].get<int64_t>(), 1000);
}

// The commands of cfgtool fleet, the levels they name and what they refuse.
TEST_F(FleetTest, CommandsSetReadAndRefuse) {
    EXPECT_EQ(Fleet({"set", "cli", "a", "fleet value"}).status, 0);
    EXPECT_EQ(Fleet({"set", "--host", "h2", "cli", "a", "own"}).status, 0);
    EXPECT_EQ(Fleet({"set", "--store", "sys", "cli", "b", "--", "-5"}).status, 0);
    fleet_[{"user", "cli", "a"}] = "fleet value";
    own_[HostLevel(1)][{"user", "cli", "a"}] = "own";
    fleet_[{"sys", "cli", "b"}] = "-5";
    // The cluster's options may follow the subcommand.
    e2e::Run after = e2e::RunCfgtool(temp_->Path(), {"fleet", "get", "cli", "a", "--etcd",
                                                     cluster_->Endpoints(), "--fleet", kFleet});
    EXPECT_EQ(after.out, "fleet value\n") << after.err;
    EXPECT_EQ(Fleet({"get", "--host", "h2", "cli", "a"}).out, "own\n");
    EXPECT_EQ(Fleet({"get", "--host", "h3", "cli", "a"}).out, "fleet value\n");
    EXPECT_EQ(Fleet({"get", "--store", "sys", "cli", "b"}).out, "-5\n");
    EXPECT_EQ(Fleet({"get", "cli", "none"}).status, 1);
    EXPECT_EQ(Fleet({"unset", "cli", "none"}).status, 1);
    e2e::Run listed = Fleet({"list", "--host", "h2", "--format", "json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    etcd::json list = etcd::json::parse(listed.out);
    EXPECT_EQ(list["user"]["cli"]["a"], "own");
    EXPECT_EQ(list["sys"]["cli"]["b"], "-5");
    EXPECT_EQ(list["user"]["s1"]["k1001"], "h2-1");

    // Bad names and values are refused with 4, bad arguments with 2.
    struct Refused {
        std::vector<std::string> args;
        int status;
        const char* why;
    } refused[] = {
        {{"set", "a/b", "k", "v"}, 4, "\"/\" in the section"},
        {{"set", "s", std::string(130, 'k'), "v"}, 4, "together"},
        {{"set", "s", "k ", "v"}, 4, "space at an end of the key"},
        {{"set", "s", "k", std::string(256, 'v')}, 4, "256 bytes"},
        {{"set", "s", "k", "two\nlines"}, 4, "line break"},
        {{"set", "s", "k", ""}, 4, "empty value"},
        {{"unset", "a/b", "k"}, 4, "\"/\" in the section"},
        {{"set", "--host", "a/b", "s", "k", "v"}, 2, "host name"},
        {{"set", "--store", "other", "s", "k", "v"}, 2, "store"},
    };
    for (const Refused& r : refused) {
        e2e::Run run = Fleet(r.args);
        EXPECT_EQ(run.status, r.status) << r.why;
        EXPECT_NE(run.err.find(r.why), std::string::npos) << run.err;
    }
    e2e::Run none = e2e::RunCfgtool(temp_->Path(), {"fleet", "--etcd", "http://127.0.0.1:1",
                                                    "--fleet", kFleet, "get", "s", "k"});
    EXPECT_EQ(none.status, 3) << none.err;
    ExpectConverged();
}

// Keys that hold no setting, written straight into etcd, are reported in
// the status key and skipped; later changes still arrive.
TEST_F(FleetTest, BadKeysAreReportedAndSkipped) {
    int64_t skippedBefore = (*StatusOf(0))["skipped"].get<int64_t>();
    const std::string root = "/cfgsvc/" + kFleet + "/all/";
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {root + "other/s/k", "v"},
             {root + "user/nokey", "v"},
             {root + "user/s/k", "two\nlines"},
             {root + "user/s/" + std::string(130, 'k'), "v"},
             {root + "user/s/long", std::string(300, 'v')},
             {root + "user/s/nul", std::string("a\0b", 3)},
         })
        ASSERT_TRUE(etcd_->Put(key, value));
    Put("all", {"user", "after", "bad"}, "arrives");
    ExpectConverged();
    auto deadline = Clock::now() + 10s;
    std::optional<etcd::json> status;
    while (Clock::now() < deadline) {
        status = StatusOf(0);
        if (status && (*status)["skipped"].get<int64_t>() >= skippedBefore + 6) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["skipped"].get<int64_t>(), skippedBefore + 6) << status->dump();
    EXPECT_NE((*status)["error"].get<std::string>().find("skipped " + root), std::string::npos);
    for (const char* key : {"other/s/k", "user/nokey", "user/s/k", "user/s/long", "user/s/nul"}) {
        int64_t deleted = 0;
        ASSERT_TRUE(etcd_->Delete(root + key, "", deleted));
    }
    int64_t deleted = 0;
    ASSERT_TRUE(etcd_->Delete(root + "user/s/" + std::string(130, 'k'), "", deleted));
}

// One member killed: the agents and the commands move to the others.
TEST_F(FleetTest, ChangesArriveWhenAMemberDies) {
    cluster_->Kill(0);
    for (int i = 0; i < 20; ++i) Put("all", User(2000 + i), "after the kill");
    EXPECT_EQ(Fleet({"set", "cli", "member", "down"}).status, 0);
    fleet_[{"user", "cli", "member"}] = "down";
    ExpectConverged();
    cluster_->Start(0);  // it catches up from the others
}

// An agent killed during a burst and started again loses nothing and
// applies nothing out of order: each key's last value is what its host
// holds, also for keys set again and again.
TEST_F(FleetTest, AgentKilledDuringABurstConverges) {
    std::thread writer([this] {
        for (int round = 0; round < 10; ++round)
            for (int i = 0; i < 100; ++i) {
                Setting s = User(3000 + i);
                std::string value = "round" + std::to_string(round);
                if (i % 3 == 0)
                    Put(HostLevel(2), s, value);
                else
                    Put("all", s, value);
                if (i % 7 == 0 && round % 2 == 1) Delete(i % 3 == 0 ? HostLevel(2) : "all", s);
            }
    });
    std::this_thread::sleep_for(300ms);
    agents_[2]->Signal(SIGKILL);
    agents_[2]->Wait(5s);
    std::this_thread::sleep_for(200ms);
    StartAgent(2);
    writer.join();
    ExpectConverged(40s);
}

// A host killed loses all that it was given (it saves only when stopped);
// started again, its agent gives it everything again.
TEST_F(FleetTest, RestartedHostIsGivenEverythingAgain) {
    hosts_[3]->Stop(SIGKILL);
    hosts_[3].reset();
    StartHost(3);
    ExpectConverged(30s, 3);
    EXPECT_EQ(HostReader(Url(3)).Read({})->count({"user", "s1", "k1"}), 1u);
}

// While an agent is stopped, etcd compacts past its revision: started
// again it reads everything, and removes what was deleted meanwhile.
TEST_F(FleetTest, AgentReadsEverythingAfterCompaction) {
    agents_[4]->Signal(SIGTERM);
    ASSERT_EQ(agents_[4]->Wait(10s), 0) << AgentOutput(4);
    // The status key went with the agent's lease.
    EXPECT_FALSE(StatusOf(4).has_value());
    // status: the stopped agent's host is not alive; the others are, with
    // nothing waiting for them.
    e2e::Run status = Fleet({"status", "--format", "json"});
    ASSERT_EQ(status.status, 0) << status.err;
    etcd::json rows = etcd::json::parse(status.out);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kHosts)) << status.out;
    for (const etcd::json& row : rows) {
        bool stopped = row["host"] == HostName(4);
        EXPECT_EQ(row["alive"], !stopped) << row.dump();
        if (!stopped) {
            EXPECT_EQ(row["waiting"], 0) << row.dump();
        }
    }

    Delete("all", User(10));
    Delete(HostLevel(4), User(1001));
    Put("all", User(11), "while stopped");
    Put(HostLevel(4), User(12), "own while stopped");
    std::vector<etcd::KeyValue> none;
    int64_t revision = 0;
    ASSERT_TRUE(etcd_->Range("/probe", "", 0, none, revision));
    {
        e2e::Child compact({Program("etcdctl"), "--endpoints", cluster_->Endpoints(), "compact",
                            std::to_string(revision)},
                           temp_->Path() / "compact.out", temp_->Path() / "compact.err",
                           {"ETCDCTL_API=3"});
        ASSERT_EQ(compact.Wait(10s), 0) << ReadAll(temp_->Path() / "compact.err");
    }
    StartAgent(4);
    ExpectConverged(30s, 4);
    EXPECT_NE(AgentOutput(4).find("compacted"), std::string::npos) << AgentOutput(4);
}

}  // namespace
