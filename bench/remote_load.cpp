// A load client of the remote commands: N clients, each with a connection
// of its own, send one request after the other for a while; the round trips
// are timed one by one.
//
//   remote_load [--raw] URL CLIENTS SECONDS [SECTION KEY]
//
// Prints one line: clients, requests, requests per second, and the median
// and 99th-percentile round trip in microseconds. Sends "get_cfgs" for
// SECTION and KEY (default: bench, key).
//
// Without --raw each client is cfgtool's client (remote_client.h, with the
// keys of TELVO_CLIENT_KEY and TELVO_HOST_PUBLIC over tcp), one thread each.
// With --raw (ipc:// and tcp:// only) the clients are plain sockets speaking
// the framing themselves (zmtp_client.h), or CURVE (zmtp_curve.h) when those
// two keys are set, all served by one thread that waits on all of them at
// once (epoll), as the clients of other servers' benchmarks are.
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remote_client.h"
#include "telvo/telvo_keys.h"
#include "telvo/telvo_wire.h"
#include "zmtp_client.h"
#include "zmtp_curve.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ClientRun {
    std::vector<uint32_t> nanos;
    long failures = 0;
};

uint32_t Nanos(Clock::duration took) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

// A request on the wire of either raw client.
std::string Wire(zmtp::Client&, uint32_t id, const std::string& request) {
    return zmtp::Request(id, request);
}
std::string Wire(zmtp::CurveClient& client, uint32_t id, const std::string& request) {
    return client.Request(id, request);
}

// One round trip at a time on each connection, all of them on this thread:
// a reply is read when epoll says it has come, and the next request sent at
// once. Requests still unanswered at the end are not counted; one that
// waited over a second then counts as a failure.
template <typename Connection>
bool RunRaw(std::vector<std::unique_ptr<Connection>>& connections, const std::string& request,
            Clock::duration length, ClientRun& run) {
    struct Pending {
        uint32_t id = 0;
        Clock::time_point sent;
        bool open = true;
    };
    std::vector<Pending> pending(connections.size());
    int poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) return false;
    for (size_t i = 0; i < connections.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, connections[i]->Fd(), &event) != 0) return false;
    }
    run.nanos.reserve(1 << 22);
    auto end = Clock::now() + length;
    auto send = [&](size_t i) {
        Pending& p = pending[i];
        ++p.id;
        std::string frames = Wire(*connections[i], p.id, request);
        p.sent = Clock::now();
        if (!connections[i]->Write(frames)) {
            ++run.failures;
            p.open = false;
            epoll_ctl(poller, EPOLL_CTL_DEL, connections[i]->Fd(), nullptr);
        }
    };
    for (size_t i = 0; i < connections.size(); ++i) send(i);
    std::vector<epoll_event> events(connections.size());
    telvo::Reply reply;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1);
        int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), wait);
        if (ready < 0 && errno != EINTR) break;
        for (int e = 0; e < ready; ++e) {
            size_t i = events[e].data.u64;
            Connection& connection = *connections[i];
            Pending& p = pending[i];
            if (!p.open) continue;
            if (!connection.Fill()) {
                ++run.failures;
                p.open = false;
                epoll_ctl(poller, EPOLL_CTL_DEL, connection.Fd(), nullptr);
                continue;
            }
            bool whole = false;
            auto got = connection.TakeReply(whole);
            if (!whole) continue;  // cut short: the rest comes with the next event
            auto took = Clock::now() - p.sent;
            if (!got || got->first != p.id ||
                !telvo::ReadReply(got->second.data(), got->second.size(), reply) ||
                reply.status != telvo::Status::Ok)
                ++run.failures;
            run.nanos.push_back(Nanos(took));
            send(i);
        }
    }
    auto last = Clock::now();
    for (const Pending& p : pending)
        if (p.open && last - p.sent > std::chrono::seconds(1)) ++run.failures;
    close(poller);
    return true;
}

// The raw clients, connected and through their handshakes; false when any is not.
template <typename Connection, typename Make>
bool Connect(int clients, Make make, std::vector<std::unique_ptr<Connection>>& out) {
    for (int i = 0; i < clients; ++i) {
        out.push_back(make());
        if (!out.back()->Connected() || !out.back()->Handshake()) return false;
    }
    return true;
}

void RunClient(const std::string& url, const std::string& request, Clock::time_point start,
               Clock::time_point end, ClientRun& run) {
    remote::Client client;
    std::string error;
    if (!client.Open(url, 5000, error) ||
        client.Send(request).outcome != remote::Outcome::Answered) {
        fprintf(stderr, "remote_load: %s\n", error.c_str());
        run.failures = -1;
        return;
    }
    run.nanos.reserve(1 << 20);
    std::this_thread::sleep_until(start);
    while (Clock::now() < end) {
        auto sent = Clock::now();
        remote::Exchange exchange = client.Send(request);
        auto took = Clock::now() - sent;
        if (exchange.outcome != remote::Outcome::Answered ||
            exchange.reply.status != telvo::Status::Ok)
            ++run.failures;
        run.nanos.push_back(Nanos(took));
    }
}

// The raw CURVE client's keys from TELVO_CLIENT_KEY and TELVO_HOST_PUBLIC;
// false when they are not both set (plain framing), and exits when they are
// set but cannot be read.
bool CurveKeysFromEnv(zmtp::CurveKeys& keys) {
    const char* pair = getenv(telvo::kClientKeyEnv);
    const char* host = getenv(telvo::kHostPublicEnv);
    if (pair == nullptr || host == nullptr) return false;
    std::string why;
    if (!zmtp::ReadCurveKeys(pair, host, keys, why)) {
        fprintf(stderr, "remote_load: %s\n", why.c_str());
        exit(2);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool raw = argc > 1 && strcmp(argv[1], "--raw") == 0;
    if (raw) {
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: remote_load [--raw] URL CLIENTS SECONDS [SECTION KEY]\n");
        return 2;
    }
    std::string url = argv[1];
    int clients = atoi(argv[2]);
    double seconds = atof(argv[3]);
    std::string section = argc == 6 ? argv[4] : "bench";
    std::string key = argc == 6 ? argv[5] : "key";
    if (clients < 1 || clients > 256 || seconds <= 0) {
        fprintf(stderr, "remote_load: 1..256 clients for a positive number of seconds\n");
        return 2;
    }
    std::string request =
        telvo::RequestWriter("get_cfgs").TextParam(section).TextParam(key).Bytes();

    auto length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<ClientRun> runs;
    const char* kind = "library";
    if (raw) {
        runs.resize(1);
        zmtp::CurveKeys keys;
        bool connected = false;
        if (CurveKeysFromEnv(keys)) {
            kind = "raw-curve";
            std::vector<std::unique_ptr<zmtp::CurveClient>> connections;
            auto make = [&] { return std::make_unique<zmtp::CurveClient>(zmtp::Dial(url), keys); };
            connected = Connect(clients, make, connections) &&
                        RunRaw(connections, request, length, runs[0]);
        } else {
            kind = "raw";
            std::vector<std::unique_ptr<zmtp::Client>> connections;
            auto make = [&] { return std::make_unique<zmtp::Client>(zmtp::Dial(url)); };
            connected = Connect(clients, make, connections) &&
                        RunRaw(connections, request, length, runs[0]);
        }
        if (!connected) runs[0].failures = -1;
    } else {
        // All clients connect first, then start together.
        auto start = Clock::now() + std::chrono::milliseconds(300);
        runs.resize(static_cast<size_t>(clients));
        std::vector<std::thread> threads;
        for (auto& run : runs)
            threads.emplace_back(RunClient, url, request, start, start + length, std::ref(run));
        for (auto& thread : threads) thread.join();
    }

    std::vector<uint32_t> all;
    long failures = 0;
    for (const auto& run : runs) {
        if (run.failures < 0) {
            fprintf(stderr, "remote_load: cannot reach %s\n", url.c_str());
            return 1;
        }
        failures += run.failures;
        all.insert(all.end(), run.nanos.begin(), run.nanos.end());
    }
    if (all.empty()) {
        fprintf(stderr, "remote_load: no request was answered\n");
        return 1;
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
        return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))];
    };
    printf("client=%s clients=%d requests=%zu failures=%ld rps=%.0f p50_us=%.1f p99_us=%.1f\n",
           kind, clients, all.size(), failures, static_cast<double>(all.size()) / seconds,
           at(0.50) / 1000.0, at(0.99) / 1000.0);
    return failures == 0 ? 0 : 1;
}
