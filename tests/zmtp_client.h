// A raw client of the transport's framing over a Unix socket or plain tcp,
// written from docs/remote.md for the tests and the benchmark: it can stop
// at any stage of a connection, send frames that no well-behaved client
// sends, and never read; it has no threads of its own.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zmtp {

// The 64-byte greeting of a client: signature, version 3.0, the NULL
// mechanism, not a server.
inline std::string Greeting() {
    std::string g(64, '\0');
    g[0] = '\xff';
    g[9] = '\x7f';
    g[10] = 3;
    memcpy(&g[12], "NULL", 4);
    return g;
}

// A frame: flags (1 more, 2 long size, 4 command), its size, its bytes.
inline std::string Frame(const std::string& body, bool more, bool command = false) {
    std::string f(1, static_cast<char>((more ? 1 : 0) | (command ? 4 : 0)));
    if (body.size() > 255) {
        f[0] = static_cast<char>(f[0] | 2);
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>(static_cast<uint64_t>(body.size()) >> shift));
    } else {
        f.push_back(static_cast<char>(body.size()));
    }
    return f + body;
}

// The READY command announcing a socket type.
inline std::string Ready(const std::string& socketType = "DEALER") {
    std::string body = "\x05READY";
    body += static_cast<char>(11);
    body += "Socket-Type";
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(static_cast<char>(socketType.size() >> shift));
    body += socketType;
    return Frame(body, false, true);
}

// A request: the envelope (the number its reply brings back) and the bytes.
inline std::string Request(uint32_t number, const std::string& bytes) {
    return Frame(std::string(reinterpret_cast<const char*>(&number), 4), true) +
           Frame(bytes, false);
}

// A connection to the socket at path; -1 when there is none.
inline int DialPath(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A connection for "ipc://PATH" or "tcp://HOST:PORT"; -1 when there is none.
inline int Dial(const std::string& url) {
    if (url.rfind("ipc://", 0) == 0) return DialPath(url.substr(6));
    if (url.rfind("tcp://", 0) != 0) return -1;
    std::string authority = url.substr(6);
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = authority.substr(0, colon);
    if (host.size() > 1 && host[0] == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), authority.substr(colon + 1).c_str(), &hints, &found) != 0)
        return -1;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

class Client {
  public:
    // Connects to the socket at path; nothing is sent.
    explicit Client(const std::string& path) : fd_(DialPath(path)) {}
    // Takes a connection of its own.
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool Write(const std::string& bytes) {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }

    // The whole handshake: both greetings and both READY commands.
    bool Handshake() {
        std::string peer;
        return Write(Greeting()) && Read(64, peer) && peer[0] == '\xff' && peer[10] == 3 &&
               Write(Ready()) && ReadFrame(peer) && peer.compare(0, 6, "\x05READY") == 0;
    }

    // The reply's number and bytes, once a whole one came within timeout.
    std::optional<std::pair<uint32_t, std::string>> Reply(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        timeout_ = timeout;
        std::string number, bytes;
        bool more = false;
        if (!ReadFrame(number, &more) || !more || number.size() != 4 || !ReadFrame(bytes, &more) ||
            more)
            return std::nullopt;
        uint32_t n = 0;
        memcpy(&n, number.data(), 4);
        return std::make_pair(n, bytes);
    }

    // Reads a frame; command frames (such as the host's pings) are skipped
    // only when asked for data.
    bool ReadFrame(std::string& body, bool* more = nullptr) {
        std::string head;
        if (!Read(1, head)) return false;
        uint8_t flags = static_cast<uint8_t>(head[0]);
        std::string size;
        if (!Read(flags & 2 ? 8 : 1, size)) return false;
        uint64_t length = 0;
        for (char c : size) length = length << 8 | static_cast<uint8_t>(c);
        if (length > (64u << 20) || !Read(length, body)) return false;
        if (more != nullptr) *more = flags & 1;
        return true;
    }

  private:
    // Takes what it needs from one recv of all that has come, as clients of
    // other servers do: a reply costs one wait and one read, not one per
    // field (the benchmark's round trips would count those).
    bool Read(size_t size, std::string& out) {
        out.clear();
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        while (out.size() < size) {
            if (taken_ == held_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p{fd_, POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 1)
                    return false;
                ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
                if (n <= 0) return false;
                held_ = static_cast<size_t>(n);
                taken_ = 0;
            }
            size_t part = std::min(size - out.size(), held_ - taken_);
            out.append(buffer_.data() + taken_, part);
            taken_ += part;
        }
        return true;
    }

    int fd_ = -1;
    std::chrono::milliseconds timeout_{5000};
    std::vector<char> buffer_ = std::vector<char>(64 << 10);
    size_t taken_ = 0;  // bytes of buffer_ read; those up to held_ are not yet
    size_t held_ = 0;
};

}  // namespace zmtp
