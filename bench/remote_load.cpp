// A load client of the remote commands: N clients, each with a connection
// of its own, send one request after the other for a while; the round trips
// are timed one by one.
//
//   remote_load [--raw] URL CLIENTS SECONDS [SECTION KEY]
//
// Prints one line: clients, requests, requests per second, and the median
// and 99th-percentile round trip in microseconds. Sends "get_cfgs" for
// SECTION and KEY (default: bench, key). Each client is cfgtool's client
// (remote_client.h, with the keys of TELVO_CLIENT_KEY and TELVO_HOST_PUBLIC
// over tcp); with --raw (ipc:// and plain tcp:// only) it is a plain socket
// speaking the framing itself, a client without threads of its own, as the
// clients of other servers' benchmarks are.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "remote_client.h"
#include "telvo/telvo_wire.h"
#include "zmtp_client.h"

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

void RunRawClient(const std::string& url, const std::string& request, Clock::time_point start,
                  Clock::time_point end, ClientRun& run) {
    zmtp::Client client(zmtp::Dial(url));
    if (!client.Connected() || !client.Handshake()) {
        run.failures = -1;
        return;
    }
    run.nanos.reserve(1 << 20);
    std::this_thread::sleep_until(start);
    telvo::Reply reply;
    for (uint32_t id = 1; Clock::now() < end; ++id) {
        std::string frames = zmtp::Request(id, request);
        auto sent = Clock::now();
        if (!client.Write(frames)) {
            ++run.failures;
            break;
        }
        auto got = client.Reply();
        if (!got) {
            ++run.failures;
            break;
        }
        auto took = Clock::now() - sent;
        if (got->first != id || !telvo::ReadReply(got->second.data(), got->second.size(), reply) ||
            reply.status != telvo::Status::Ok)
            ++run.failures;
        run.nanos.push_back(Nanos(took));
    }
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

    // All clients connect first, then start together.
    auto start = Clock::now() + std::chrono::milliseconds(300);
    auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<ClientRun> runs(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (auto& run : runs)
        threads.emplace_back(raw ? RunRawClient : RunClient, url, request, start, end,
                             std::ref(run));
    for (auto& thread : threads) thread.join();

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
           raw ? "raw" : "library", clients, all.size(), failures,
           static_cast<double>(all.size()) / seconds, at(0.50) / 1000.0, at(0.99) / 1000.0);
    return failures == 0 ? 0 : 1;
}
