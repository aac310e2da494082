#include "telvo_server.h"

#include <dlfcn.h>
#include <link.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "telvo_address.h"
#include "telvo_call.h"
#include "telvo_wire.h"

namespace telvo {

namespace {

// Requests in progress at once, each on a context of its own.
constexpr int kContexts = 8;
// nng closes the connection of a sender whose message is larger than this;
// anything up to it gets a proper error reply.
constexpr size_t kMaxMessage = 1 << 20;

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
    bool nngUsed = false;
    std::unique_ptr<Server> server;
};

// Guards g_state's creation and destruction, and the start of listening.
// Trivially destructible, so unloading runs no destructor of its own for it.
std::mutex g_life;
State* g_state = nullptr;

// ---- Answering one request ----

struct Worker {
    State* state = nullptr;
    const std::atomic<bool>* stopping = nullptr;
    nng_aio* aio = nullptr;
    nng_ctx ctx = NNG_CTX_INITIALIZER;
    bool contextOpen = false;
    bool sending = false;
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

// Turns the request in msg into its reply, in place. False when the reply
// cannot be made (no memory): the request is then dropped.
bool Answer(Worker& w, nng_msg* msg) {
    size_t size = nng_msg_len(msg);
    if (size > kMaxRequest) {
        w.reply.Error(Status::TooLarge, 0,
                      "the request has " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(kMaxRequest) + " allowed");
    } else if (const char* why = ReadRequest(nng_msg_body(msg), size, w.request)) {
        w.reply.Error(Status::Malformed, 0, why);
    } else {
        Dispatch(w);
    }
    if (w.reply.Overflowed())
        w.reply.Error(Status::ReplyTooLarge, 0,
                      "the reply would be more than " + std::to_string(kMaxReply) + " bytes");
    // The request's bytes are no longer needed: the message carries the reply.
    nng_msg_clear(msg);
    return nng_msg_append(msg, w.reply.Bytes().data(), w.reply.Size()) == 0;
}

// Runs on nng's threads: a request received, or a reply sent.
void OnEvent(void* arg) {
    Worker& w = *static_cast<Worker*>(arg);
    int rv = nng_aio_result(w.aio);
    if (w.sending) {
        w.sending = false;
        if (rv != 0) nng_msg_free(nng_aio_get_msg(w.aio));
    } else if (rv == 0) {
        nng_msg* msg = nng_aio_get_msg(w.aio);
        if (Answer(w, msg)) {
            w.sending = true;
            nng_aio_set_msg(w.aio, msg);
            nng_ctx_send(w.ctx, w.aio);
            return;
        }
        nng_msg_free(msg);
    } else if (rv == NNG_ECLOSED) {
        return;
    }
    if (!w.stopping->load(std::memory_order_acquire)) nng_ctx_recv(w.ctx, w.aio);
}

// ---- Listening ----

// Only the host's own user (and root, whom the socket's permissions do not
// stop either) may talk to it; this also covers the moment between the
// socket's creation and the change of its permissions.
void CheckPeer(nng_pipe pipe, nng_pipe_ev, void*) {
    uint64_t uid = 0;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0) return;  // not ipc
    if (uid != static_cast<uint64_t>(geteuid()) && uid != 0) nng_pipe_close(pipe);
}

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// False, with a message, for an address that cannot work.
bool CheckAddress(const std::string& url) {
    if (StartsWith(url, "ipc://")) {
        size_t length = url.size() - 6;
        size_t room = sizeof(sockaddr_un::sun_path) - 1;
        if (length > room) {
            fprintf(stderr,
                    "telvo: not listening on %s: the socket path has %zu bytes, more than the %zu "
                    "a socket address holds; remote commands are off (set TELVO_URL to a shorter "
                    "ipc:// path)\n",
                    url.c_str(), length, room);
            return false;
        }
    } else if (StartsWith(url, "tcp://") && !StartsWith(url, "tcp://127.0.0.1:") &&
               !StartsWith(url, "tcp://localhost:") && !StartsWith(url, "tcp://[::1]:")) {
        fprintf(stderr,
                "telvo: warning: %s may be reached from other machines; bind to 127.0.0.1\n",
                url.c_str());
    }
    return true;
}

void ReportListenFailure(const std::string& url, int rv) {
    fprintf(stderr, "telvo: cannot listen on %s: %s; remote commands are off\n", url.c_str(),
            nng_strerror(rv));
}

// nng 1.5.2's listener stops taking connections for good when a peer hangs
// up before the SP handshake is through: that failure ends its accept loop.
// A look every kWatchMs restarts the listener after such a failure, and
// after its ipc socket file was removed; the connections already made stay
// as they are.
constexpr nng_duration kWatchMs = 100;

// The listener's failed handshakes, as far as its counters tell: every pipe
// that it accepted counts one error when it closes, so the errors beyond
// those of its closed pipes are handshakes that failed.
int64_t FailedHandshakes(nng_listener listener) {
    nng_stat* all = nullptr;
    if (nng_stats_get(&all) != 0) return 0;
    int64_t failed = 0;
    if (nng_stat* stats = nng_stat_find_listener(all, listener)) {
        auto value = [&](const char* name) {
            nng_stat* stat = nng_stat_find(stats, name);
            return stat != nullptr ? static_cast<int64_t>(nng_stat_value(stat)) : 0;
        };
        for (const char* name :
             {"disconnect", "canceled", "other", "timeout", "proto", "auth", "oom"})
            failed += value(name);
        failed -= value("accept") - value("pipes");
    }
    nng_stats_free(all);
    return failed;
}

class Server {
  public:
    // Listening on url, or null with a message on stderr.
    static std::unique_ptr<Server> Start(State& state, const std::string& url) {
        if (!CheckAddress(url)) return nullptr;
        std::unique_ptr<Server> server(new Server(url));
        state.nngUsed = true;
        if (int rv = server->Open(state)) {
            ReportListenFailure(url, rv);
            return nullptr;
        }
        return server;
    }

    // Stops the watch and every context, waiting for the handlers, then
    // closes the socket.
    ~Server() {
        stopping_.store(true, std::memory_order_release);
        if (watch_ != nullptr) nng_aio_stop(watch_);
        for (auto& w : workers_)
            if (w->aio != nullptr) nng_aio_stop(w->aio);
        for (auto& w : workers_)
            if (w->contextOpen) nng_ctx_close(w->ctx);
        if (socketOpen_) nng_close(socket_);
        for (auto& w : workers_)
            if (w->aio != nullptr) nng_aio_free(w->aio);
        if (watch_ != nullptr) nng_aio_free(watch_);
    }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

  private:
    explicit Server(std::string url) : url_(std::move(url)) {}

    int Open(State& state) {
        if (int rv = nng_rep0_open(&socket_)) return rv;
        socketOpen_ = true;
        nng_socket_set_size(socket_, NNG_OPT_RECVMAXSZ, kMaxMessage);
        nng_pipe_notify(socket_, NNG_PIPE_EV_ADD_PRE, CheckPeer, nullptr);
        if (int rv = Listen()) return rv;
        for (int i = 0; i < kContexts; ++i) {
            auto w = std::make_unique<Worker>();
            w->state = &state;
            w->stopping = &stopping_;
            if (int rv = nng_aio_alloc(&w->aio, OnEvent, w.get())) return rv;
            if (int rv = nng_ctx_open(&w->ctx, socket_)) {
                workers_.push_back(std::move(w));
                return rv;
            }
            w->contextOpen = true;
            workers_.push_back(std::move(w));
        }
        for (auto& w : workers_) nng_ctx_recv(w->ctx, w->aio);
        if (nng_aio_alloc(&watch_, OnWatch, this) == 0) nng_sleep_aio(kWatchMs, watch_);
        return 0;
    }

    int Listen() {
        if (int rv = nng_listener_create(&listener_, socket_, url_.c_str())) return rv;
        if (StartsWith(url_, "ipc://"))
            nng_listener_set_int(listener_, NNG_OPT_IPC_PERMISSIONS, 0600);
        if (int rv = nng_listener_start(listener_, 0)) {
            nng_listener_close(listener_);
            return rv;
        }
        listening_ = true;
        suspect_ = false;
        return 0;
    }

    // Runs on nng's threads, one look at a time.
    static void OnWatch(void* arg) {
        Server& server = *static_cast<Server*>(arg);
        if (nng_aio_result(server.watch_) != 0 || server.stopping_.load(std::memory_order_acquire))
            return;
        if (server.listening_) {
            // A pipe that is being closed counts its error a moment before
            // it leaves the count of pipes: only a failure seen twice in a
            // row is taken for one.
            bool failed = FailedHandshakes(server.listener_) > 0;
            bool twice = failed && server.suspect_;
            server.suspect_ = failed;
            if (twice || server.SocketGone()) {
                nng_listener_close(server.listener_);
                server.listening_ = false;
            }
        }
        if (!server.listening_) {
            int rv = server.Listen();
            if (rv != 0 && !server.relistenReported_) {
                ReportListenFailure(server.url_, rv);
                server.relistenReported_ = true;
            }
        }
        nng_sleep_aio(kWatchMs, server.watch_);
    }

    // An ipc socket file that someone removed: new clients find no socket
    // there until it is made again.
    bool SocketGone() const {
        if (!StartsWith(url_, "ipc://")) return false;
        struct stat st {};
        return lstat(url_.c_str() + 6, &st) != 0 && errno == ENOENT;
    }

    std::string url_;
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    bool socketOpen_ = false;
    nng_listener listener_ = NNG_LISTENER_INITIALIZER;
    bool listening_ = false;
    bool suspect_ = false;  // the last look saw a failed handshake
    bool relistenReported_ = false;
    nng_aio* watch_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Worker>> workers_;
};

// ---- Unloading nng ----

// True when nng came into the process with this library: it then goes when
// this library goes, and its threads must be ended first. When the host (or
// a library loaded before this one) uses nng itself, nng stays, and so must
// its sockets: its threads then only wait, running none of this code.
bool NngCameWithUs() {
    struct Scan {
        uintptr_t self;
        int index = 0;
        int selfAt = -1;
        int nngAt = -1;
    } scan{reinterpret_cast<uintptr_t>(&NngCameWithUs)};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            Scan& s = *static_cast<Scan*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && s.self >= start && s.self < start + ph.p_memsz)
                    s.selfAt = s.index;
            }
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const char* base = strrchr(name, '/');
            base = base != nullptr ? base + 1 : name;
            if (s.nngAt < 0 && strncmp(base, "libnng.so", 9) == 0) s.nngAt = s.index;
            ++s.index;
            return 0;
        },
        &scan);
    return scan.selfAt >= 0 && scan.nngAt > scan.selfAt;
}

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
    // The contexts are stopped first: that waits for any handler still running.
    state->server.reset();
    bool nngUsed = state->nngUsed;
    delete state;
    // nng's own threads (its task queues, timers and poller) would outlive
    // the library that brought nng in; nng_fini ends them.
    if (nngUsed && NngCameWithUs()) nng_fini();
}

}  // namespace telvo
