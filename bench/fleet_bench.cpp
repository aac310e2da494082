// How long a fleet change takes to reach every host: a three-member etcd
// cluster, N hosts ("cfgtool serve") with their agents, and beside them N
// plain watchers of the same prefix, the floor of etcd's own delivery,
// measured on the same changes. Run by bench/fleet_bench.sh.
//
//   fleet_bench N [CHANGES] [BURST]    (default 200 changes, a burst of 10,000)
//
// Prints one line of figures in milliseconds: N, p50 and p99 until all hosts
// hold a value, p50 and p99 of the watchers' floor, the median remote call,
// then for the burst: until etcd took the last change, until all hosts
// converged and until all watchers had it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "etcd_cluster.h"
#include "fleet_etcd.h"
#include "remote_client.h"
#include "telvo/telvo_wire.h"

namespace {

using e2e::Clock;
using Ms = std::chrono::duration<double, std::milli>;

const std::string kPrefix = "/cfgsvc/bench/all/user/";

// The generation that everyone waits for, and when each reached it.
struct Round {
    std::atomic<int> generation{-1};
    std::string value;  // of the generation; set before it is published
    Clock::time_point start;
    std::atomic<int> hostsDone{0}, watchersDone{0};
    std::mutex mutex;
    double hostsMs = 0, watchersMs = 0;  // the last of each

    void Reached(bool host) {
        double ms = Ms(Clock::now() - start).count();
        std::lock_guard<std::mutex> hold(mutex);
        (host ? hostsMs : watchersMs) = std::max(host ? hostsMs : watchersMs, ms);
        ++(host ? hostsDone : watchersDone);
    }
};

std::string GetRequest(const std::string& key) {
    telvo::RequestWriter request("get_cfgs");
    request.TextParam("bench").TextParam(key);
    return request.Bytes();
}

std::optional<std::string> Value(remote::Client& client, const std::string& request) {
    remote::Exchange exchange = client.Send(request);
    if (exchange.outcome != remote::Outcome::Answered || exchange.reply.pushes.size() < 2)
        return std::nullopt;
    return exchange.reply.pushes[1].values.at(0);
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    int hosts = argc > 1 ? atoi(argv[1]) : 5;
    int changes = argc > 2 ? atoi(argv[2]) : 200;
    int burst = argc > 3 ? atoi(argv[3]) : 10000;
    const char* shm = "/dev/shm";
    if (getenv("TMPDIR") == nullptr && access(shm, W_OK) == 0) setenv("TMPDIR", shm, 1);
    e2e::TempDir temp("fleet_bench");
    e2e::Cluster cluster(temp.Path());
    etcd::Client etcd(cluster.List(), {}, 5000);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!etcd.Put("/probe", "up"))
        if (Clock::now() > deadline) return fprintf(stderr, "the cluster did not start\n"), 1;

    std::vector<std::unique_ptr<e2e::Host>> servers;
    std::vector<std::unique_ptr<e2e::Child>> agents;
    for (int i = 0; i < hosts; ++i) {
        std::string name = "h";
        name += std::to_string(i);
        e2e::fs::path dir = temp.Path() / name;
        e2e::fs::create_directory(dir);
        servers.push_back(
            std::make_unique<e2e::Host>(dir, std::vector<std::string>{"--save-every", "0"}));
        if (!servers.back()->WaitUntilUp()) return fprintf(stderr, "a host did not start\n"), 1;
        agents.push_back(std::make_unique<e2e::Child>(
            std::vector<std::string>{e2e::CfgtoolPath(), "fleet", "--etcd", cluster.Endpoints(),
                                     "--fleet", "bench", "agent", "--host", name, "--url",
                                     servers.back()->Url(), "--state",
                                     (dir / "fleet.state").string(), "--verify-every", "0"},
            temp.Path() / (name + ".agent.out"), temp.Path() / (name + ".agent.err")));
    }

    // One remote call: the median of modify_cfg on the first host.
    std::vector<double> calls;
    {
        remote::Client client;
        std::string error;
        client.Open(servers[0]->Url(), 2000, error);
        telvo::RequestWriter request("modify_cfg");
        request.TextParam("probe").TextParam("key").TextParam("value");
        for (int i = 0; i < 2000; ++i) {
            auto start = Clock::now();
            client.Send(request.Bytes());
            calls.push_back(Ms(Clock::now() - start).count());
        }
    }

    // The watchers follow from here, so that they miss no change.
    std::vector<etcd::KeyValue> none;
    int64_t revision = 0;
    if (!etcd.Range("/probe", "", 0, none, revision)) return fprintf(stderr, "no cluster\n"), 1;

    Round round;
    std::atomic<bool> done{false};
    std::string key = "k";
    std::vector<std::thread> threads;
    for (int i = 0; i < hosts; ++i)
        threads.emplace_back([&, i] {
            remote::Client client;
            std::string error;
            client.Open(servers[i]->Url(), 2000, error);
            int seen = -1;
            const std::string request = GetRequest(key);
            while (!done) {
                int generation = round.generation;
                if (generation == seen) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                if (Value(client, request) == round.value) {
                    round.Reached(true);
                    seen = generation;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
        });
    for (int i = 0; i < hosts; ++i)
        threads.emplace_back([&] {
            etcd::Client own(cluster.List(), {}, 5000);
            etcd::Status status;
            auto watch = own.OpenWatch({{kPrefix, etcd::PrefixEnd(kPrefix), revision + 1}}, status);
            std::vector<etcd::Watch::Response> responses;
            while (!done && watch) {
                responses.clear();
                if (!watch->Poll(100, responses, status)) break;
                for (const auto& response : responses)
                    for (const etcd::Event& event : response.events)
                        if (event.kv.key == kPrefix + "bench/" + key &&
                            event.kv.value == round.value)
                            round.Reached(false);
            }
        });

    auto fail = [&](const std::string& why) {
        done = true;
        for (std::thread& thread : threads) thread.join();
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    };
    // Waits until everyone holds value, which one put sets; false after 60 s.
    auto change = [&](int generation, const std::string& value, auto&& put) {
        round.hostsDone = round.watchersDone = 0;
        round.hostsMs = round.watchersMs = 0;
        round.value = value;
        round.start = Clock::now();
        round.generation = generation;
        put();
        auto until = Clock::now() + std::chrono::seconds(60);
        while (round.hostsDone < hosts || round.watchersDone < hosts) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    };

    // The agents are up once a first value reached every host.
    if (!change(0, "ready", [&] { etcd.Put(kPrefix + "bench/k", "ready"); }))
        return fail("the agents did not start");
    std::vector<double> setMs, floorMs;
    for (int i = 1; i <= changes; ++i) {
        std::string value = "v" + std::to_string(i);
        if (!change(i, value, [&] { etcd.Put(kPrefix + "bench/k", value); }))
            return fail("change " + std::to_string(i) + " did not arrive");
        setMs.push_back(round.hostsMs);
        floorMs.push_back(round.watchersMs);
    }

    // The burst: distinct keys from eight writers, then the marker last;
    // the agents apply in order, so a host holding it holds all before it.
    double burstWritten = 0;
    bool converged = change(changes + 1, "end", [&] {
        std::vector<std::thread> writers;
        std::atomic<int> next{0};
        for (int w = 0; w < 8; ++w)
            writers.emplace_back([&] {
                etcd::Client own(cluster.List(), {}, 5000);
                for (int i; (i = next++) < burst;)
                    own.Put(kPrefix + "burst/b" + std::to_string(i), std::to_string(i));
            });
        for (std::thread& writer : writers) writer.join();
        etcd.Put(kPrefix + "bench/k", "end");
        burstWritten = Ms(Clock::now() - round.start).count();
    });
    double burstHosts = round.hostsMs, burstWatchers = round.watchersMs;
    if (!converged) return fail("the burst did not converge");
    done = true;
    for (std::thread& thread : threads) thread.join();
    printf("%d %.2f %.2f %.2f %.2f %.3f %.0f %.0f %.0f\n", hosts, Percentile(setMs, 0.5),
           Percentile(setMs, 0.99), Percentile(floorMs, 0.5), Percentile(floorMs, 0.99),
           Percentile(calls, 0.5), burstWritten, burstHosts, burstWatchers);
    return 0;
}
