/*
 * Talks to a host over a ZeroMQ DEALER socket, one request at a time. Open reads the address,
 * applies keys and limits and starts a background connection, so its success does not show that a
 * host is there. The first Send therefore makes a plain socket connection through Probe, then
 * queues the request and polls until a reply with the same number, a handshake failure or the
 * deadline. Open must come before Send, and opening again first closes the earlier sockets and
 * context. The socket belongs to one thread at a time.
 */
#include "remote_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "telvo/telvo_address.h"
#include "telvo/telvo_keys.h"
#include "telvo/telvo_socket.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
    const char* value = getenv(name);
    // An unset variable and an empty one look the same to callers; building a std::string from a
    // null pointer would be undefined.
    return value != nullptr ? value : "";
}

// Connects fd to address within timeoutMs; 0 or the errno.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
    // Non-blocking mode makes connect return at once, so that poll, and not the kernel's much
    // longer connect timeout, limits the wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connect(fd, address, length) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) != 1) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only says that the attempt has ended. SO_ERROR tells how: 0 for connected, else
    // the errno of the failure, such as ECONNREFUSED.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error;
}

bool ProbeSocketPath(const std::string& path, std::string& why) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        why = "no host at " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        why = path + " is not a socket";
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null, which the memcpy below copies too: with a
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path) {
        why = "the socket path " + path + " is too long for a socket address";
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The errno is kept in rv before close runs, since close may change it.
    int rv = fd < 0
                 ? errno
                 : ConnectWithin(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, 1000);
    if (fd >= 0) close(fd);
    // A full backlog is a host that is busy: the connection is made in time.
    if (rv == EAGAIN) return true;
    if (rv != 0) why = "no host at " + path + ": " + strerror(rv);
    return rv == 0;
}

bool ProbeHost(const telvo::Address& address, int timeoutMs, std::string& why) {
    if (address.host.empty() || address.port.empty()) {
        why = address.url + " names no host and port";
        return false;
    }
    std::string host = telvo::DialHost(address);
    addrinfo hints{};
    // The family stays unspecified, so a name can resolve to both IPv4 and IPv6 addresses; the
    // loop below tries them in turn until one connects.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rv = getaddrinfo(host.c_str(), address.port.c_str(), &hints, &found)) {
        why = "cannot resolve " + host + ": " + gai_strerror(rv);
        return false;
    }
    // A nonzero start lets the loop run. After it, rv is 0 if an address connected, else the error
    // of the last one tried.
    int rv = ECONNREFUSED;
    for (addrinfo* a = found; a != nullptr && rv != 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        rv = fd < 0 ? errno : ConnectWithin(fd, a->ai_addr, a->ai_addrlen, timeoutMs);
        if (fd >= 0) close(fd);
    }
    freeaddrinfo(found);
    if (rv != 0) why = "no host at " + address.url + ": " + strerror(rv);
    return rv == 0;
}

// What a failed handshake, as the monitor reports it, means here.
const char* HandshakeFailure(uint16_t event) {
    switch (event) {
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
            return "the host refused this client's key (is it in the host's TELVO_CLIENT_KEYS?)";
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
            return "the handshake with the host failed (does the host take keys, and are "
                   "TELVO_CLIENT_KEY and TELVO_HOST_PUBLIC (--key, --host-key) the right ones?)";
        default:
            // Null means that the event is no handshake failure, and Send goes on waiting. This
            // also covers the 0 that Send passes when the event frame was too short to read.
            return nullptr;
    }
}

}  // namespace

Credentials Credentials::FromEnvironment() {
    return {Env(telvo::kClientKeyEnv), Env(telvo::kHostPublicEnv)};
}

bool Probe(const std::string& url, int timeoutMs, std::string& why) {
    telvo::Address address = telvo::ParseAddress(url);
    // The ipc branch takes no timeout from the caller: a connect to a Unix socket succeeds or
    // fails without a network round trip.
    if (address.scheme == "ipc") return ProbeSocketPath(address.rest, why);
    if (address.scheme == "tcp" || address.scheme == "ws")
        return ProbeHost(address, timeoutMs, why);
    why = "not an address a host serves: " + url;
    return false;
}

Client::~Client() {
    Close();
}

void Client::Close() {
    telvo::CloseSocket(monitor_);
    telvo::CloseSocket(socket_);
    // Both sockets must be closed first, because zmq_ctx_term blocks while the context has an open
    // socket. The zero linger set in Open keeps it from waiting for unsent requests.
    if (context_ != nullptr) zmq_ctx_term(context_);
    context_ = nullptr;
}

bool Client::Open(const std::string& url, int timeoutMs, std::string& error) {
    return Open(url, timeoutMs, error, Credentials::FromEnvironment());
}

bool Client::Open(const std::string& url, int timeoutMs, std::string& error,
                  const Credentials& credentials) {
    Close();
    telvo::Address address = telvo::ParseAddress(url);
    url_ = address.url;
    timeoutMs_ = timeoutMs;
    // A new address has to be probed again. sequence_ is not reset, so numbers go on rising across
    // reopenings.
    probed_ = false;
    context_ = zmq_ctx_new();
    socket_ = context_ != nullptr ? zmq_socket(context_, ZMQ_DEALER) : nullptr;
    if (socket_ == nullptr) {
        error = zmq_strerror(zmq_errno());
        return false;
    }
    int zero = 0;
    // The limit covers a reply of kMaxReply bytes with 1024 to spare; ZeroMQ drops the connection
    // of a peer that sends a larger message. The option takes an int64_t, not an int.
    int64_t maxReply = telvo::kMaxReply + 1024;
    int reconnect = 10;
    int reconnectMax = 100;
    // These options and the keys below must be set before zmq_connect, as they apply only to
    // connections made afterwards. Retries start about 10 ms apart and back off to about 100 ms,
    // so a restarted host is found quickly.
    zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &maxReply, sizeof maxReply);
    zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL, &reconnect, sizeof reconnect);
    zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL_MAX, &reconnectMax, sizeof reconnectMax);
    if (address.scheme != "ipc" && !credentials.clientKey.empty()) {
        telvo::KeyPair pair;
        std::vector<std::string> host;
        if (credentials.hostPublic.empty()) {
            error = "a client key needs the host's public key too (--host-key, TELVO_HOST_PUBLIC)";
            return false;
        }
        if (!telvo::ReadKeyPair(credentials.clientKey, pair, error) ||
            !telvo::ReadPublicKeys(credentials.hostPublic, host, error))
            return false;
        // Only the first key of the host's file is used. Setting the server key makes this socket
        // the CURVE client, which also needs its own key pair.
        zmq_setsockopt(socket_, ZMQ_CURVE_SERVERKEY, host[0].c_str(), telvo::kKeyText);
        zmq_setsockopt(socket_, ZMQ_CURVE_PUBLICKEY, pair.publicKey.c_str(), telvo::kKeyText);
        zmq_setsockopt(socket_, ZMQ_CURVE_SECRETKEY, pair.secretKey.c_str(), telvo::kKeyText);
    }
    // Handshake failures tell why a host does not answer.
    std::string monitorAt = "inproc://client.monitor";
    // Monitoring starts before zmq_connect so that the first handshake is covered. It is optional:
    // if it cannot be set up, monitor_ stays null and a refused key shows up in Send as a timeout.
    if (zmq_socket_monitor(socket_, monitorAt.c_str(),
                           ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) == 0) {
        monitor_ = zmq_socket(context_, ZMQ_PAIR);
        if (monitor_ != nullptr && zmq_connect(monitor_, monitorAt.c_str()) != 0)
            telvo::CloseSocket(monitor_);
    }
    if (zmq_connect(socket_, url_.c_str()) != 0) {
        error = "cannot connect to " + url + ": " + zmq_strerror(zmq_errno());
        return false;
    }
    return true;
}

Exchange Client::Send(const std::string& request) {
    Exchange out;
    if (socket_ == nullptr) {
        out.error = "not open";
        return out;
    }
    // ZeroMQ would queue a request for an absent host and keep retrying silently until the
    // timeout. Only a successful probe is remembered, so after a failed one the next Send probes
    // again.
    if (!probed_) {
        if (!Probe(url_, timeoutMs_, out.error)) {
            out.outcome = Outcome::NoHost;
            return out;
        }
        probed_ = true;
    }
    // Each request carries a number that its reply brings back: a late reply
    // to an earlier request is not taken for this one's.
    uint32_t sequence = ++sequence_;
    // The number and the request travel as two frames of one message. ZMQ_DONTWAIT makes a full
    // queue an error at once instead of a block that the timeout would not cover.
    if (zmq_send(socket_, &sequence, sizeof sequence, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
        zmq_send(socket_, request.data(), request.size(), ZMQ_DONTWAIT) < 0) {
        out.error = zmq_strerror(zmq_errno());
        return out;
    }
    // The deadline is fixed once, so stale replies and monitor events use up the wait rather than
    // extend it. The probe's time is not counted.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    // The monitor comes second so that a count of 1 leaves it out when there is none.
    zmq_pollitem_t items[2] = {{socket_, 0, ZMQ_POLLIN, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            out.outcome = Outcome::NoHost;
            out.error = "no reply within " + std::to_string(timeoutMs_) + " ms";
            return out;
        }
        if (zmq_poll(items, monitor_ != nullptr ? 2 : 1, left.count()) < 0) {
            out.error = zmq_strerror(zmq_errno());
            return out;
        }
        if (monitor_ != nullptr && (items[1].revents & ZMQ_POLLIN)) {
            zmq_msg_t event;
            zmq_msg_init(&event);
            uint16_t kind = 0;
            // An event's first frame holds a 16-bit event number and a 32-bit value, 6 bytes in
            // all. The second frame, the endpoint, is read and dropped below so that the next read
            // starts at a new event.
            if (zmq_msg_recv(&event, monitor_, 0) >= 6) memcpy(&kind, zmq_msg_data(&event), 2);
            bool more = zmq_msg_more(&event);
            zmq_msg_close(&event);
            if (more) zmq_recv(monitor_, nullptr, 0, 0);
            if (const char* why = HandshakeFailure(kind)) {
                out.error = why;
                return out;
            }
        }
        if (!(items[0].revents & ZMQ_POLLIN)) continue;
        zmq_msg_t frames[2];
        zmq_msg_init(&frames[0]);
        zmq_msg_init(&frames[1]);
        int n = 0;
        for (bool more = true; more; ++n) {
            // Frames past the second overwrite it but are still counted: a three-frame message
            // ends with n at 3 and is rejected below, with nothing left over to be mistaken for
            // the next message.
            zmq_msg_t& frame = frames[n < 2 ? n : 1];
            if (zmq_msg_recv(&frame, socket_, 0) < 0) break;
            more = zmq_msg_more(&frame);
        }
        // If request 7 timed out and its reply arrives while request 8 waits, the numbers differ:
        // the message is dropped and the loop waits on for the time left.
        bool mine = n == 2 && zmq_msg_size(&frames[0]) == sizeof sequence &&
                    memcmp(zmq_msg_data(&frames[0]), &sequence, sizeof sequence) == 0;
        if (mine) {
            out.outcome =
                telvo::ReadReply(zmq_msg_data(&frames[1]), zmq_msg_size(&frames[1]), out.reply)
                    ? Outcome::Answered
                    : Outcome::BadReply;
            if (out.outcome == Outcome::BadReply)
                out.error = "the reply does not follow the format";
        }
        zmq_msg_close(&frames[0]);
        zmq_msg_close(&frames[1]);
        if (mine) return out;
    }
}

}  // namespace remote
