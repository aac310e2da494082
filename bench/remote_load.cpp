// A load client of the remote commands: N clients, each with a connection
// of its own, send one request after the other for a while; the round trips
// are timed one by one.
//
//   remote_load [--raw] URL CLIENTS SECONDS [SECTION KEY]
//
// Prints one line: clients, requests, requests per second, and the median
// and 99th-percentile round trip in microseconds. Sends "get_cfgs" for
// SECTION and KEY (default: bench, key). Each client is an nng request
// socket; with --raw (ipc:// only) it is a plain Unix socket speaking the
// same SP framing itself, a client without threads of its own, as the
// clients of other servers' benchmarks are.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "telvo/telvo_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ClientRun {
    std::vector<uint32_t> nanos;
    long failures = 0;
};

bool ReadAll(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// An SP connection over a Unix socket: the 8-byte greeting (protocol 48,
// req0, expecting 49, rep0), then messages of a 1-byte flag, an 8-byte
// big-endian length, a 4-byte request id with its top bit set, and the body.
int DialRaw(const std::string& url) {
    std::string path = url.substr(6);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (url.rfind("ipc://", 0) != 0 || path.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const unsigned char greeting[8] = {0, 'S', 'P', 0, 0, 48, 0, 0};
    unsigned char peer[8];
    if (!WriteAll(fd, std::string(reinterpret_cast<const char*>(greeting), 8)) ||
        !ReadAll(fd, peer, 8) || peer[5] != 49) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string RawFrame(const std::string& body, uint32_t id) {
    std::string frame(1, '\1');
    uint64_t length = body.size() + 4;
    for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>(length >> shift));
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((id | 0x80000000u) >> shift));
    return frame + body;
}

void RunRawClient(const std::string& url, const std::string& request, Clock::time_point start,
                  Clock::time_point end, ClientRun& run) {
    int fd = DialRaw(url);
    if (fd < 0) {
        run.failures = -1;
        return;
    }
    run.nanos.reserve(1 << 20);
    std::this_thread::sleep_until(start);
    telvo::Reply reply;
    std::vector<char> in;
    for (uint32_t id = 1; Clock::now() < end; ++id) {
        std::string frame = RawFrame(request, id);
        auto sent = Clock::now();
        unsigned char head[9];
        if (!WriteAll(fd, frame) || !ReadAll(fd, head, sizeof head)) {
            ++run.failures;
            break;
        }
        uint64_t length = 0;
        for (int i = 1; i < 9; ++i) length = length << 8 | head[i];
        in.resize(length);
        if (length < 4 || !ReadAll(fd, in.data(), length)) {
            ++run.failures;
            break;
        }
        auto took = Clock::now() - sent;
        if (!telvo::ReadReply(in.data() + 4, length - 4, reply) ||
            reply.status != telvo::Status::Ok)
            ++run.failures;
        run.nanos.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    }
    close(fd);
}

void RunClient(const std::string& url, const std::string& request, Clock::time_point start,
               Clock::time_point end, ClientRun& run) {
    nng_socket socket;
    if (nng_req0_open(&socket) != 0 || nng_dial(socket, url.c_str(), nullptr, 0) != 0) {
        run.failures = -1;
        return;
    }
    nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, 5000);
    nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, 5000);
    run.nanos.reserve(1 << 20);
    std::this_thread::sleep_until(start);
    telvo::Reply reply;
    while (Clock::now() < end) {
        auto sent = Clock::now();
        char* data = nullptr;
        size_t size = 0;
        if (nng_send(socket, const_cast<char*>(request.data()), request.size(), 0) != 0 ||
            nng_recv(socket, &data, &size, NNG_FLAG_ALLOC) != 0) {
            ++run.failures;
            continue;
        }
        auto took = Clock::now() - sent;
        if (!telvo::ReadReply(data, size, reply) || reply.status != telvo::Status::Ok)
            ++run.failures;
        nng_free(data, size);
        run.nanos.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    }
    nng_close(socket);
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
    auto start = Clock::now() + std::chrono::milliseconds(200);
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
           raw ? "raw" : "nng", clients, all.size(), failures,
           static_cast<double>(all.size()) / seconds, at(0.50) / 1000.0, at(0.99) / 1000.0);
    return failures == 0 ? 0 : 1;
}
