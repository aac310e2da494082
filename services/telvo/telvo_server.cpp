#include "telvo_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "telvo_address.h"
#include "telvo_call.h"
#include "telvo_keys.h"
#include "telvo_socket.h"
#include "telvo_wire.h"

namespace telvo {

namespace {

// The messaging library drops the connection of a sender whose message is
// larger than this; anything up to it gets a proper error reply.
constexpr int64_t kMaxMessage = 1 << 20;
// Replies queued for one connection. A client that lets this many go unread
// is served no more: no reply waits, and none delays another's.
constexpr int kQueuedReplies = 64;
// Connections remembered as served no more; the oldest is forgotten first.
// ZeroMQ gives every connection a new id, so a forgotten one never returns.
constexpr size_t kMaxDeaf = 4096;
// Over tcp, the system drops a connection whose data has gone unacknowledged
// this long (a peer that reads nothing included).
constexpr int kTcpMaxRetransmitMs = 10000;
// Connections waiting to be taken (the system may hold fewer).
constexpr int kBacklog = 1024;
// A peer must be through its handshake within this time.
constexpr int kHandshakeMs = 3000;
// ZeroMQ's threads that read and write the connections. Every request and
// every reply wakes one that sleeps; with fewer, each wake-up serves more
// connections (see docs/remote.md, Speed).
constexpr int kIoThreads = 2;
// How often the server thread looks at its stop flag.
constexpr long kTickMs = 100;
// After a request the server thread polls without sleeping this long: the
// next one is then taken without a wake-up of this thread, which costs more
// than the request itself. It does so only while requests come from more
// than one connection (one of another came within kMixed): for a single
// busy client the spin measured slower over tcp (docs/remote.md, Speed).
// An idle host sleeps.
constexpr std::chrono::microseconds kSpin{100};
constexpr std::chrono::milliseconds kMixed{10};
// Frames a request may carry between the connection's id and its body (the
// envelope that comes back with the reply), and the bytes of each.
constexpr int kMaxEnvelope = 4;
constexpr size_t kMaxEnvelopeFrame = 255;

struct Command {
    std::string name;
    telvo_handler handler;  // null once withdrawn
};

class Server;

// The commands and the handlers running. Lives from the first
// registration until the library is unloaded.
struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<Command> commands;
    bool withdrawn = false;  // every command withdrawn at once
    // The threads of the handlers inside their call, one entry per handler:
    // a handler that withdraws commands does not wait for itself.
    std::vector<pthread_t> running;
    bool listenTried = false;
    std::unique_ptr<Server> server;
};

// Guards g_state's creation and destruction, and the start of listening.
// Trivially destructible, so unloading runs no destructor of its own for it.
std::mutex g_life;
State* g_state = nullptr;

// ---- Answering one request ----

struct Worker {
    State* state = nullptr;
    RequestView request;
    Call call;
    ReplyWriter reply;
};

// Built by appending: GCC 12 warns falsely about "\"" + std::string(...).
std::string Quoted(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.append(1, '"').append(name).append(1, '"');
    return quoted;
}

// The handler for command, counted as running; null with the reason when
// there is none.
telvo_handler Enter(State& state, std::string_view command, ReplyWriter& reply) {
    std::lock_guard<std::mutex> hold(state.mutex);
    for (const Command& entry : state.commands) {
        if (entry.name != command) continue;
        if (entry.handler == nullptr || state.withdrawn) break;
        state.running.push_back(pthread_self());
        return entry.handler;
    }
    bool known = false;
    for (const Command& entry : state.commands) known = known || entry.name == command;
    if (state.withdrawn || known)
        reply.Error(Status::NotServing, 0, "the host no longer serves " + Quoted(command));
    else
        reply.Error(Status::UnknownCommand, 0, "no command " + Quoted(command));
    return nullptr;
}

void Leave(State& state) {
    std::lock_guard<std::mutex> hold(state.mutex);
    pthread_t self = pthread_self();
    for (auto it = state.running.begin(); it != state.running.end(); ++it) {
        if (pthread_equal(*it, self)) {
            state.running.erase(it);
            break;
        }
    }
    state.idle.notify_all();
}

void Dispatch(Worker& w) {
    const RequestView& request = w.request;
    telvo_handler handler = Enter(*w.state, request.command, w.reply);
    if (handler == nullptr) return;
    w.reply.Begin();
    w.call.Begin(request, w.reply);
    int result = handler(&w.call);
    Leave(*w.state);
    // A handler that took a bad request has done nothing: only the error goes back.
    if (w.call.PopFailed())
        w.reply.Error(Status::WrongParams, w.call.PopFailure(), w.call.Why());
    else if (result != 0)
        w.reply.Error(Status::HandlerFailed, result,
                      Quoted(request.command) + " failed with " + std::to_string(result));
    else if (w.call.Untaken() > 0)
        w.reply.Error(Status::WrongParams, TELVO_ECOUNT,
                      Quoted(request.command) + " takes " +
                          std::to_string(request.count - w.call.Untaken()) +
                          " items, the request has " + std::to_string(request.count));
    else
        w.reply.Finish(Status::Ok, 0);
}

// Builds the reply to the request in w.reply.
void Answer(Worker& w, const void* data, size_t size) {
    if (size > kMaxRequest) {
        w.reply.Error(Status::TooLarge, 0,
                      "the request has " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(kMaxRequest) + " allowed");
    } else if (const char* why = ReadRequest(data, size, w.request)) {
        w.reply.Error(Status::Malformed, 0, why);
    } else {
        Dispatch(w);
    }
    if (w.reply.Overflowed())
        w.reply.Error(Status::ReplyTooLarge, 0,
                      "the reply would be more than " + std::to_string(kMaxReply) + " bytes");
}

// ---- Where and how to listen ----

enum class Security {
    Local,  // ipc: the socket's permissions and the peer's user
    Curve,  // authenticated and encrypted, clients known by their public keys
    Plain,  // tcp on a loopback address, opted into
};

struct Plan {
    std::string url;
    Security security = Security::Local;
    KeyPair hostKey;
    std::vector<std::string> clients;  // their public keys, 32 bytes each
};

const char* Env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void Refuse(const std::string& url, const std::string& why) {
    fprintf(stderr, "telvo: not listening on %s: %s; remote commands are off\n", url.c_str(),
            why.c_str());
}

// How to listen on url, or false with a message on stderr. Closed by
// default: only ipc serves without keys.
bool MakePlan(const std::string& given, Plan& plan) {
    Address address = ParseAddress(given);
    plan.url = address.url;
    if (address.scheme == "ipc") {
        size_t room = sizeof(sockaddr_un::sun_path) - 1;
        if (address.rest.size() > room) {
            Refuse(given, "the socket path has " + std::to_string(address.rest.size()) +
                              " bytes, more than the " + std::to_string(room) +
                              " a socket address holds (set TELVO_URL to a shorter ipc:// path)");
            return false;
        }
        return true;
    }
    if (address.scheme != "tcp" && address.scheme != "ws") {
        Refuse(given, "only ipc://, tcp:// and ws:// addresses are served");
        return false;
    }
    const char* hostKey = Env(kHostKeyEnv);
    const char* clientKeys = Env(kClientKeysEnv);
    if (hostKey != nullptr || clientKeys != nullptr) {
        std::string why;
        if (hostKey == nullptr || clientKeys == nullptr) {
            why = std::string("a network listener needs both ") + kHostKeyEnv + " and " +
                  kClientKeysEnv;
        } else if (ReadKeyPair(hostKey, plan.hostKey, why)) {
            std::vector<std::string> keys;
            if (ReadPublicKeys(clientKeys, keys, why)) {
                for (const std::string& key : keys) plan.clients.push_back(DecodeKey(key));
                plan.security = Security::Curve;
                return true;
            }
        }
        Refuse(given, why);
        return false;
    }
    const char* plain = Env(kPlainLoopbackEnv);
    if (plain != nullptr && strcmp(plain, "1") == 0 && address.scheme == "tcp" &&
        address.loopback) {
        fprintf(stderr,
                "telvo: warning: serving plain tcp on %s (%s=1): any local user can send "
                "commands as this host's user\n",
                plan.url.c_str(), kPlainLoopbackEnv);
        plan.security = Security::Plain;
        return true;
    }
    Refuse(given, std::string("a network listener serves only authenticated clients: set ") +
                      kHostKeyEnv + " and " + kClientKeysEnv +
                      " (cfgtool keys makes them; see docs/remote.md)" +
                      (address.loopback && address.scheme == "tcp"
                           ? std::string(", or ") + kPlainLoopbackEnv +
                                 "=1 for plain tcp on this loopback address"
                           : std::string()));
    return false;
}

// ---- The server ----

// One received frame.
struct Frame {
    zmq_msg_t msg;
    Frame() { zmq_msg_init(&msg); }
    ~Frame() { zmq_msg_close(&msg); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    bool Receive(void* socket) { return zmq_msg_recv(&msg, socket, ZMQ_DONTWAIT) >= 0; }
    bool More() { return zmq_msg_more(&msg) != 0; }
    const void* Data() { return zmq_msg_data(&msg); }
    size_t Size() { return zmq_msg_size(&msg); }
};

// Skips the rest of a message.
void Drain(void* socket, Frame& last) {
    while (last.More() && last.Receive(socket)) {
    }
}

class Server {
  public:
    // Listening on url, or null with a message on stderr.
    static std::unique_ptr<Server> Start(State& state, const std::string& url) {
        Plan plan;
        if (!MakePlan(url, plan)) return nullptr;
        std::unique_ptr<Server> server(new Server(state));
        std::string why;
        if (!server->Open(plan, why)) {
            fprintf(stderr, "telvo: cannot listen on %s: %s; remote commands are off\n",
                    url.c_str(), why.c_str());
            return nullptr;
        }
        server->thread_ = std::thread([s = server.get()] { s->Run(); });
        return server;
    }

    // Stops the server thread, which waits for a handler that runs, then
    // closes the sockets without waiting for unsent replies.
    ~Server() {
        stopping_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
        CloseSocket(router_);
        CloseSocket(zap_);
        if (context_ != nullptr) zmq_ctx_term(context_);
        // The messaging library leaves the ipc socket's file: it goes unless
        // it has been replaced by another since.
        struct stat now {};
        if (!socketFile_.empty() && lstat(socketFile_.c_str(), &now) == 0 &&
            S_ISSOCK(now.st_mode) && now.st_ino == bound_.st_ino && now.st_dev == bound_.st_dev)
            unlink(socketFile_.c_str());
    }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

  private:
    explicit Server(State& state) { worker_.state = &state; }

    bool Fail(std::string& why) {
        why = zmq_strerror(zmq_errno());
        return false;
    }

    bool Open(const Plan& plan, std::string& why) {
        context_ = zmq_ctx_new();
        if (context_ == nullptr) return Fail(why);
        zmq_ctx_set(context_, ZMQ_IO_THREADS, kIoThreads);
        router_ = zmq_socket(context_, ZMQ_ROUTER);
        if (router_ == nullptr) return Fail(why);
        int one = 1;
        int hwm = kQueuedReplies;
        int handshake = kHandshakeMs;
        int zero = 0;
        // A reply that cannot be queued is refused at once, not dropped unseen.
        zmq_setsockopt(router_, ZMQ_ROUTER_MANDATORY, &one, sizeof one);
        zmq_setsockopt(router_, ZMQ_SNDHWM, &hwm, sizeof hwm);
        zmq_setsockopt(router_, ZMQ_MAXMSGSIZE, &kMaxMessage, sizeof kMaxMessage);
        zmq_setsockopt(router_, ZMQ_HANDSHAKE_IVL, &handshake, sizeof handshake);
        zmq_setsockopt(router_, ZMQ_LINGER, &zero, sizeof zero);
        // Room for connections that a flood of hang-ups makes wait.
        int backlog = kBacklog;
        zmq_setsockopt(router_, ZMQ_BACKLOG, &backlog, sizeof backlog);
        int maxrt = kTcpMaxRetransmitMs;
        zmq_setsockopt(router_, ZMQ_TCP_MAXRT, &maxrt, sizeof maxrt);
        if (plan.security == Security::Local) {
            // Only the host's own user (and root, whom the socket's
            // permissions do not stop either); this also covers the moment
            // between the socket's creation and the change of its permissions.
            int uids[] = {static_cast<int>(geteuid()), 0};
            for (int uid : uids)
                if (zmq_setsockopt(router_, ZMQ_IPC_FILTER_UID, &uid, sizeof uid) != 0)
                    return Fail(why);
        } else if (plan.security == Security::Curve) {
            clients_ = plan.clients;
            // Bound before listening: without a handler every client key would pass.
            zap_ = zmq_socket(context_, ZMQ_REP);
            if (zap_ == nullptr || zmq_bind(zap_, "inproc://zeromq.zap.01") != 0) return Fail(why);
            const char* domain = "telvo";
            zmq_setsockopt(router_, ZMQ_ZAP_DOMAIN, domain, strlen(domain));
            zmq_setsockopt(router_, ZMQ_CURVE_SERVER, &one, sizeof one);
            if (zmq_setsockopt(router_, ZMQ_CURVE_SECRETKEY, plan.hostKey.secretKey.c_str(),
                               kKeyText) != 0)
                return Fail(why);
        }
        if (plan.security == Security::Local) {
            url_ = plan.url;
            socketFile_ = plan.url.substr(6);
            // ZeroMQ removes a file in the way of an ipc socket: only a
            // socket left behind may go, not the one of a running host.
            if (SomeoneListens(socketFile_)) {
                why = "another host or program listens there";
                return false;
            }
            return BindSocketFile(why);
        }
        return zmq_bind(router_, plan.url.c_str()) == 0 || Fail(why);
    }

    static bool SomeoneListens(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);  // fits: checked by MakePlan
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool up =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) close(fd);
        return up;
    }

    bool BindSocketFile(std::string& why) {
        if (zmq_bind(router_, url_.c_str()) != 0) return Fail(why);
        chmod(socketFile_.c_str(), 0600);
        if (lstat(socketFile_.c_str(), &bound_) != 0) bound_ = {};
        return true;
    }

    // An ipc socket file that someone removed is made again: new clients
    // would find no socket there. The connections already made stay.
    void KeepSocketFile() {
        struct stat now {};
        if (socketFile_.empty() || lstat(socketFile_.c_str(), &now) == 0 || errno != ENOENT) return;
        zmq_unbind(router_, url_.c_str());
        std::string why;
        if (!BindSocketFile(why) && !rebindReported_) {
            fprintf(stderr, "telvo: cannot make %s again: %s\n", socketFile_.c_str(), why.c_str());
            rebindReported_ = true;
        }
    }

    void Run() {
        zmq_pollitem_t items[2] = {{router_, 0, ZMQ_POLLIN, 0}, {zap_, 0, ZMQ_POLLIN, 0}};
        int count = zap_ != nullptr ? 2 : 1;
        auto lastLook = std::chrono::steady_clock::now();
        auto now = lastLook;
        auto lastRequest = lastLook - kSpin;
        auto lastMixed = lastLook - kMixed;
        while (!stopping_.load(std::memory_order_acquire)) {
            bool spin = now - lastRequest < kSpin && now - lastMixed < kMixed;
            long wait = spin ? 0 : kTickMs;
            if (zmq_poll(items, count, wait) < 0 && zmq_errno() != EINTR) break;
            now = std::chrono::steady_clock::now();
            if (items[0].revents & ZMQ_POLLIN) lastRequest = now;
            if (now - lastLook >= std::chrono::milliseconds(kTickMs)) {
                lastLook = now;
                KeepSocketFile();
            }
            if (count == 2 && (items[1].revents & ZMQ_POLLIN)) OnZap();
            // A batch, so that the stop flag and the keys are seen in time.
            for (int i = 0; i < 256 && (items[0].revents & ZMQ_POLLIN); ++i)
                if (!OnRequest()) break;
            if (mixed_) {
                lastMixed = now;
                mixed_ = false;
            }
        }
    }

    // One request: false when none was waiting. A message is the
    // connection's id, the envelope and the request's bytes; anything else
    // is ignored and the connection stays.
    bool OnRequest() {
        Frame frames[kMaxEnvelope + 2];
        if (!frames[0].Receive(router_)) return false;
        int n = 1;
        for (; frames[n - 1].More(); ++n) {
            if (n == kMaxEnvelope + 2) {
                Drain(router_, frames[n - 1]);
                return true;
            }
            if (!frames[n].Receive(router_)) return true;
        }
        for (int i = 1; i < n - 1; ++i)
            if (frames[i].Size() > kMaxEnvelopeFrame) return true;
        if (n < 2) return true;
        Frame& id = frames[0];
        Frame& body = frames[n - 1];
        std::string peer(static_cast<const char*>(id.Data()), id.Size());
        if (peer != lastPeer_) {
            mixed_ = true;
            lastPeer_ = peer;
        }
        if (deaf_.count(peer) != 0) return true;
        Answer(worker_, body.Data(), body.Size());
        const std::string& reply = worker_.reply.Bytes();
        if (zmq_send(router_, id.Data(), id.Size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
            // Its queue of replies is full: the client does not read them.
            // Its later requests are neither performed nor answered. (Its
            // descriptor is the messaging library's: closing it from here
            // could hit another connection that took its number since.)
            if (zmq_errno() == EAGAIN) MarkDeaf(std::move(peer));
            return true;
        }
        for (int i = 1; i < n - 1; ++i)
            zmq_send(router_, frames[i].Data(), frames[i].Size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
        zmq_send(router_, reply.data(), reply.size(), ZMQ_DONTWAIT);
        return true;
    }

    void MarkDeaf(std::string peer) {
        if (deafOrder_.size() == kMaxDeaf) {
            deaf_.erase(deafOrder_.front());
            deafOrder_.pop_front();
        }
        deafOrder_.push_back(peer);
        deaf_.insert(std::move(peer));
    }

    // A request of the authentication protocol: the client's public key is
    // one of the known ones, or the handshake fails.
    void OnZap() {
        std::vector<std::string> parts;
        for (bool more = true; more;) {
            Frame frame;
            if (!frame.Receive(zap_)) break;
            parts.emplace_back(static_cast<const char*>(frame.Data()), frame.Size());
            more = frame.More();
        }
        // version, request id, domain, address, identity, mechanism, key
        bool known = false;
        if (parts.size() == 7 && parts[0] == "1.0" && parts[5] == "CURVE")
            for (const std::string& key : clients_) known = known || key == parts[6];
        const std::string reply[] = {"1.0",
                                     parts.size() > 1 ? parts[1] : std::string(),
                                     known ? "200" : "400",
                                     known ? "OK" : "unknown client key",
                                     "",
                                     ""};
        for (size_t i = 0; i < 6; ++i)
            zmq_send(zap_, reply[i].data(), reply[i].size(), i < 5 ? ZMQ_SNDMORE : 0);
    }

    void* context_ = nullptr;
    void* router_ = nullptr;
    std::string url_;         // ipc: the address bound
    std::string socketFile_;  // the ipc socket's, as bound
    struct stat bound_ {};
    bool rebindReported_ = false;
    void* zap_ = nullptr;
    std::vector<std::string> clients_;
    std::unordered_set<std::string> deaf_;  // ids of connections served no more
    std::deque<std::string> deafOrder_;
    std::string lastPeer_;  // whose request came last
    bool mixed_ = false;    // a request of another connection than the one before
    Worker worker_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

State& AcquireState() {
    std::lock_guard<std::mutex> hold(g_life);
    if (g_state == nullptr) g_state = new State;
    return *g_state;
}

void Withdraw(State& state, const char* command) {
    std::unique_lock<std::mutex> hold(state.mutex);
    if (command == nullptr) {
        state.withdrawn = true;
        for (Command& entry : state.commands) entry.handler = nullptr;
    } else {
        for (Command& entry : state.commands)
            if (entry.name == command) entry.handler = nullptr;
    }
    // No thread-local counter: dynamic TLS of an unloaded library trips up
    // leak checkers that walk the threads left behind.
    pthread_t self = pthread_self();
    state.idle.wait(hold, [&] {
        for (pthread_t thread : state.running)
            if (!pthread_equal(thread, self)) return false;
        return true;
    });
}

void Add(State& state, const char* command, telvo_handler handler) {
    std::lock_guard<std::mutex> hold(state.mutex);
    state.withdrawn = false;
    for (Command& entry : state.commands) {
        if (entry.name == command) {
            entry.handler = handler;
            return;
        }
    }
    state.commands.push_back({command, handler});
}

bool ValidName(const char* command) {
    size_t length = strnlen(command, kMaxCommand + 1);
    return length > 0 && length <= kMaxCommand;
}

}  // namespace

int Register(const char* command, telvo_handler handler) {
    if (command != nullptr && !ValidName(command)) return -1;
    if (command == nullptr && handler != nullptr) return -1;
    State& state = AcquireState();
    if (handler == nullptr) {
        Withdraw(state, command);
        return 0;
    }
    Add(state, command, handler);
    std::lock_guard<std::mutex> hold(g_life);
    if (!state.listenTried) {
        state.listenTried = true;
        state.server = Server::Start(state, ListenUrl());
    }
    return state.server != nullptr ? 0 : -2;
}

void Shutdown() {
    State* state = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_life);
        state = g_state;
        g_state = nullptr;
    }
    if (state == nullptr) return;
    // The server is stopped first: that waits for a handler still running.
    state->server.reset();
    delete state;
}

}  // namespace telvo
