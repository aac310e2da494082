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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zmtp {

// The 64-byte greeting of a client: signature, version 3.0, the mechanism
// (NULL or CURVE), not a server.
inline std::string Greeting(const std::string& mechanism = "NULL") {
    std::string g(64, '\0');
    g[0] = '\xff';
    g[9] = '\x7f';
    g[10] = 3;
    memcpy(&g[12], mechanism.data(), std::min<size_t>(mechanism.size(), 20));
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

// The metadata of a handshake: the one property naming the socket type.
inline std::string Metadata(const std::string& socketType = "DEALER") {
    std::string m(1, static_cast<char>(11));
    m += "Socket-Type";
    for (int shift = 24; shift >= 0; shift -= 8)
        m.push_back(static_cast<char>(socketType.size() >> shift));
    return m + socketType;
}

// The READY command announcing a socket type.
inline std::string Ready(const std::string& socketType = "DEALER") {
    return Frame("\x05READY" + Metadata(socketType), false, true);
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

// The frame at the front of bytes: its size on the wire, with its flags
// and body, or 0 while it is cut short (or claims more than 64 MiB, which
// no reply here does).
inline size_t ParseFrame(std::string_view bytes, uint8_t& flags, std::string_view& body) {
    if (bytes.size() < 2) return 0;
    flags = static_cast<uint8_t>(bytes[0]);
    size_t head = flags & 2 ? 9 : 2;
    if (bytes.size() < head) return 0;
    uint64_t length = 0;
    for (size_t i = 1; i < head; ++i) length = length << 8 | static_cast<uint8_t>(bytes[i]);
    if (length > (64u << 20) || bytes.size() - head < length) return 0;
    body = bytes.substr(head, length);
    return head + length;
}

// A reply's number and bytes from its frames: the envelope of 4 bytes and
// the reply; nullopt for anything else.
inline std::optional<std::pair<uint32_t, std::string>> AsReply(
    const std::vector<std::string>& message) {
    if (message.size() != 2 || message[0].size() != 4) return std::nullopt;
    uint32_t n = 0;
    memcpy(&n, message[0].data(), 4);
    return std::make_pair(n, message[1]);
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
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> message;
        while (!TakeMessage(message))
            if (!Wait(deadline)) return std::nullopt;
        return AsReply(message);
    }

    // A reply already held, taken without waiting: nullopt while none has
    // come whole, or when what came is no reply (two frames, a 4-byte number).
    std::optional<std::pair<uint32_t, std::string>> TakeReply(bool& whole) {
        std::vector<std::string> message;
        whole = TakeMessage(message);
        if (!whole) return std::nullopt;
        return AsReply(message);
    }

    // Takes, without waiting, what has come (one recv at most); false when
    // the peer hung up or the connection failed.
    bool Fill() {
        if (taken_ == inbox_.size() || taken_ > (64u << 10)) {
            inbox_.erase(0, taken_);
            taken_ = 0;
        }
        char chunk[16 << 10];
        ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) inbox_.append(chunk, static_cast<size_t>(n));
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

    // Reads a frame, data or command, waiting up to timeout.
    bool ReadFrame(std::string& body, uint8_t* flags = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        uint8_t f = 0;
        while (!TakeFrame(body, f))
            if (!Wait(deadline)) return false;
        if (flags != nullptr) *flags = f;
        return true;
    }

    // A whole frame already held, taken without waiting; false while none is.
    bool TakeFrame(std::string& body, uint8_t& flags) {
        std::string_view frame;
        size_t size = ParseFrame(std::string_view(inbox_).substr(taken_), flags, frame);
        if (size == 0) return false;
        body.assign(frame);
        taken_ += size;
        return true;
    }

    // Reads exactly size bytes, waiting up to the timeout.
    bool Read(size_t size, std::string& out) {
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        while (inbox_.size() - taken_ < size)
            if (!Wait(deadline)) return false;
        out.assign(inbox_, taken_, size);
        taken_ += size;
        return true;
    }

    // Waits until more has come and takes it: a reply costs one wait and
    // one read, as with clients of other servers, not one per field.
    bool Wait(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 1)
            return false;
        size_t before = inbox_.size() - taken_;
        return Fill() && inbox_.size() - taken_ > before;
    }

  private:
    // A whole message (data frames up to one without "more") already held,
    // taken without waiting; the host's command frames (pings) before it are
    // skipped. Takes nothing while the message is cut short.
    bool TakeMessage(std::vector<std::string>& frames) {
        frames.clear();
        size_t at = taken_;
        for (;;) {
            uint8_t flags = 0;
            std::string_view body;
            size_t size = ParseFrame(std::string_view(inbox_).substr(at), flags, body);
            if (size == 0) return false;
            at += size;
            if (flags & 4) {
                if (frames.empty()) taken_ = at;
                continue;
            }
            frames.emplace_back(body);
            if (!(flags & 1)) break;
        }
        taken_ = at;
        return true;
    }

    int fd_ = -1;
    const std::chrono::milliseconds timeout_{5000};  // how long ReadFrame and Read wait
    std::string inbox_;  // what has come; the bytes before taken_ are used
    size_t taken_ = 0;
};

}  // namespace zmtp
