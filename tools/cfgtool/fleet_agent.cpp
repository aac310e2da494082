// The fleet agent: keeps one running host holding the settings that etcd
// gives it (docs/fleet.md). It reads the fleet's and the host's prefixes,
// applies what takes effect through the remote commands, then follows both
// prefixes on one watch stream and applies each change as it comes, in the
// order of the stream. What it has applied, and up to which revision, is in
// a state file of its own; its status key lives under a lease.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fleet.h"
#include "fleet_layout.h"
#include "remote_client.h"
#include "telvo/telvo_address.h"
#include "telvo/telvo_wire.h"

namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;
using etcd::json;

std::atomic<bool> stopping{false};

void OnStop(int) {
    stopping = true;
}

std::string UtcNow() {
    time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Sleeps up to ms, less when the agent is told to stop.
void Nap(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Doubling waits between retries, from 50 ms up to 2 s.
class Backoff {
  public:
    void Wait() {
        Nap(ms_);
        ms_ = std::min(ms_ * 2, 2000);
    }
    void Reset() { ms_ = 50; }

  private:
    int ms_ = 50;
};

// What the status key shows; written by the agent, read by the reporter.
class Report {
  public:
    void Applied(int64_t revision) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (revision <= revision_) return;
        revision_ = revision;
        changed_ = true;
    }
    // The last error, "" once it has passed; each new one goes to stderr too.
    void Error(const std::string& error) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (error == error_) return;
        error_ = error;
        skip_ = false;
        changed_ = true;
        if (!error.empty()) fprintf(stderr, "cfgtool fleet agent: %s\n", error.c_str());
    }
    void Skipped(const std::string& why) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++skipped_;
        error_ = why;
        skip_ = true;
        changed_ = true;
        fprintf(stderr, "cfgtool fleet agent: %s\n", why.c_str());
    }
    // The last error has passed, unless it tells of a key skipped: that
    // stays until the next error.
    void Passed() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (skip_ || error_.empty()) return;
        error_.clear();
        changed_ = true;
    }
    // To be written again: the last write failed.
    void Touch() {
        std::lock_guard<std::mutex> hold(mutex_);
        changed_ = true;
    }
    // The status text when it changed since the last call (or always).
    std::optional<std::string> Take(bool always) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!changed_ && !always) return std::nullopt;
        changed_ = false;
        return json{
            {"revision", revision_}, {"time", UtcNow()}, {"error", error_}, {"skipped", skipped_}}
            .dump();
    }

  private:
    std::mutex mutex_;
    int64_t revision_ = 0;
    std::string error_;
    bool skip_ = false;
    int64_t skipped_ = 0;
    bool changed_ = true;
};

// Keeps the status key under a lease of its own, on a client of its own,
// until stopped; then revokes the lease so that the key goes at once.
class Reporter {
  public:
    Reporter(const ClusterOptions& cluster, std::string key, int ttl, Report& report)
        : client_(cluster.Endpoints(), cluster.tls, cluster.timeoutMs),
          key_(std::move(key)),
          ttl_(ttl),
          report_(report),
          thread_([this] { Run(); }) {}
    ~Reporter() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    void Run() {
        int64_t lease = 0;
        auto renewed = Clock::now();
        auto wrote = Clock::now() - std::chrono::hours(1);
        std::unique_lock<std::mutex> hold(mutex_);
        while (!done_) {
            hold.unlock();
            auto now = Clock::now();
            if (lease == 0) {
                if (client_.LeaseGrant(ttl_, lease)) {
                    renewed = now;
                    if (auto text = report_.Take(true)) client_.Put(key_, *text, lease);
                    wrote = now;
                }
            } else if (now - renewed >= std::chrono::milliseconds(ttl_ * 1000 / 3)) {
                int64_t left = 0;
                etcd::Status status = client_.LeaseKeepAlive(lease, left);
                if (status) renewed = now;
                if (status && left <= 0) lease = 0;  // expired while etcd was away
            }
            // At most five writes a second, so that a burst does not double
            // the cluster's load.
            if (lease != 0 && now - wrote >= std::chrono::milliseconds(200)) {
                if (auto text = report_.Take(false)) {
                    wrote = now;
                    if (!client_.Put(key_, *text, lease)) report_.Touch();
                }
            }
            hold.lock();
            wake_.wait_for(hold, std::chrono::milliseconds(lease == 0 ? 500 : 50),
                           [this] { return done_; });
        }
        hold.unlock();
        if (lease != 0) client_.LeaseRevoke(lease);
    }

    etcd::Client client_;
    std::string key_;
    int ttl_;
    Report& report_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// The host, through its remote commands. Every call waits, retrying, while
// the host is away; it gives up only when told to stop.
class Host {
  public:
    Host(const std::string& url, Report& report) : url_(url), report_(report) {}

    bool Open(std::string& error) { return client_.Open(url_, 2000, error); }

    // Sets name to value, or removes it when value is empty: the store
    // removes a key set to an empty value. False when the host refused it
    // or the agent is stopping.
    bool Set(const Name& name, const std::string& value) {
        telvo::RequestWriter request(name.store == Store::Sys ? "modify_sys_cfg" : "modify_cfg");
        request.TextParam(name.section).TextParam(name.key).TextParam(value);
        std::optional<int32_t> result = Call(request.Bytes());
        if (!result) return false;
        if (*result != 0) {
            report_.Skipped("the host refused " + std::string(StoreName(name.store)) + " " +
                            name.section + "/" + name.key + " (" + std::to_string(*result) + ")");
            return false;
        }
        return true;
    }

    // The value the host holds for name; nothing when it holds none or the
    // names are too long for the reading command (31 bytes each).
    std::optional<std::string> Get(const Name& name, bool& readable) {
        readable = name.section.size() < 32 && name.key.size() < 32;
        if (!readable) return std::nullopt;
        telvo::RequestWriter request(name.store == Store::Sys ? "get_sys_cfgs" : "get_cfgs");
        request.TextParam(name.section).TextParam(name.key);
        std::string text;
        std::optional<int32_t> result = Call(request.Bytes(), &text);
        if (!result || *result != 0) return std::nullopt;
        return text;
    }

    // True once after the host was away: it may have restarted without
    // what the agent had set.
    bool CameBack() { return std::exchange(cameBack_, false); }

  private:
    std::optional<int32_t> Call(const std::string& request, std::string* text = nullptr) {
        Backoff backoff;
        while (!stopping) {
            remote::Exchange exchange = client_.Send(request);
            if (exchange.outcome == remote::Outcome::Answered) {
                const telvo::Reply& reply = exchange.reply;
                int32_t result = 0;
                bool hasResult = !reply.pushes.empty() && reply.pushes[0].values.size() == 1 &&
                                 reply.pushes[0].values[0].size() == 4;
                if (hasResult) memcpy(&result, reply.pushes[0].values[0].data(), 4);
                // -996: the host is starting or stopping.
                bool ready = reply.status == telvo::Status::Ok && hasResult && result != -996;
                if (ready) {
                    if (away_) report_.Passed();
                    cameBack_ |= std::exchange(away_, false);
                    if (text != nullptr && reply.pushes.size() > 1 &&
                        !reply.pushes[1].values.empty())
                        *text = reply.pushes[1].values[0];
                    return result;
                }
                if (reply.status != telvo::Status::Ok &&
                    reply.status != telvo::Status::NotServing) {
                    report_.Error(std::string("the host answered ") +
                                  telvo::StatusName(reply.status));
                    return std::nullopt;
                }
            }
            away_ = true;
            report_.Error("host " + url_ +
                          " away: " + (exchange.error.empty() ? "not serving" : exchange.error));
            backoff.Wait();
        }
        return std::nullopt;
    }

    std::string url_;
    Report& report_;
    remote::Client client_;
    bool away_ = false, cameBack_ = false;
};

// The agent's own record: up to which revision of each prefix it has
// applied, and the names it has set on the host.
struct State {
    int64_t fleetRevision = 0, hostRevision = 0;
    std::set<Name> names;

    bool Load(const std::string& path, std::string& error) {
        std::ifstream in(path);
        if (!in) return true;  // a first start
        json j = json::parse(in, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            error = path + ": not a state file; reading everything again";
            return false;
        }
        try {
            fleetRevision = j.value("fleet_revision", int64_t{0});
            hostRevision = j.value("host_revision", int64_t{0});
            for (const json& n : j.value("names", json::array()))
                if (auto store = StoreFromName(n.at(0).get<std::string>()))
                    names.insert({*store, n.at(1).get<std::string>(), n.at(2).get<std::string>()});
        } catch (const json::exception&) {
            *this = State{};
            error = path + ": not a state file; reading everything again";
            return false;
        }
        return true;
    }

    // Written beside, flushed to disk, then renamed over the old one.
    bool Save(const std::string& path, std::string& error) const {
        json j = {{"fleet_revision", fleetRevision}, {"host_revision", hostRevision}};
        json list = json::array();
        for (const Name& n : names) list.push_back({StoreName(n.store), n.section, n.key});
        j["names"] = std::move(list);
        std::string text = j.dump() + "\n";
        std::string temporary = path + ".new";
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = ok && fsync(fd) == 0;
        if (fd >= 0) ok = close(fd) == 0 && ok;
        ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
        if (!ok) {
            error = "cannot write " + path + ": " + strerror(errno);
            unlink(temporary.c_str());
        }
        return ok;
    }
};

class Agent {
  public:
    Agent(const ClusterOptions& cluster, const AgentOptions& options)
        : options_(options),
          layout_(cluster.fleet),
          etcd_(cluster.Endpoints(), cluster.tls, cluster.timeoutMs),
          host_(options.url.empty() ? telvo::ListenUrl() : options.url, report_),
          statePath_(options.state.empty() ? "fleet-" + cluster.fleet + ".state" : options.state),
          fleetPrefix_(layout_.AllPrefix()),
          hostPrefix_(layout_.HostPrefix(options.host)) {}

    int Run(const ClusterOptions& cluster) {
        std::string error;
        if (!host_.Open(error)) {
            fprintf(stderr, "cfgtool fleet agent: %s\n", error.c_str());
            return 1;
        }
        if (!state_.Load(statePath_, error)) {
            fprintf(stderr, "cfgtool fleet agent: %s\n", error.c_str());
            state_ = State{};
        }
        Reporter reporter(cluster, layout_.StatusPrefix() + options_.host, options_.ttl, report_);
        Backoff backoff;
        while (!stopping && !etcd_.Put(layout_.AgentsPrefix() + options_.host,
                                       json{{"started", UtcNow()}}.dump()))
            backoff.Wait();
        bool synced = false;
        while (!stopping) {
            if (!synced) {
                synced = Sync();
                if (!synced) {
                    backoff.Wait();
                    continue;
                }
                backoff.Reset();
            }
            bool progressed = false;
            synced = Follow(progressed);
            if (progressed) backoff.Reset();
            backoff.Wait();
        }
        SaveState();
        return 0;
    }

  private:
    // Reads both prefixes (at the revisions of the state file, else at the
    // current one) and brings the host to what takes effect there. False
    // when etcd or the host could not be reached.
    bool Sync() {
        Effective effective;
        int64_t fleetAt = state_.fleetRevision, hostAt = state_.hostRevision;
        etcd::Status status;
        if (fleetAt > 0 && hostAt > 0) {
            status = Read(fleetPrefix_, fleetAt, effective.fleetValues, fleetAt);
            if (status) status = Read(hostPrefix_, hostAt, effective.hostValues, hostAt);
        }
        if (status.fault == etcd::Fault::Compacted)
            report_.Error("etcd compacted past revision " +
                          std::to_string(std::min(fleetAt, hostAt)) + "; reading everything again");
        if (fleetAt <= 0 || hostAt <= 0 || status.fault == etcd::Fault::Compacted) {
            // Everything again, both prefixes at one revision.
            effective = Effective{};
            status = Read(fleetPrefix_, 0, effective.fleetValues, fleetAt);
            if (status) status = Read(hostPrefix_, fleetAt, effective.hostValues, hostAt);
        }
        if (!status) {
            report_.Error(status.error);
            return false;
        }
        effective_ = std::move(effective);
        std::map<Name, std::string> wanted = effective_.All();
        // The names the host took before that no longer take effect: deleted
        // meanwhile.
        std::set<Name> had = state_.names;
        for (const auto& entry : applied_) had.insert(entry.first);
        for (const Name& name : had)
            if (!wanted.count(name) && !host_.Set(name, "") && stopping) return false;
        applied_.clear();
        for (const auto& [name, value] : wanted) {
            if (host_.Set(name, value))
                applied_[name] = value;
            else if (stopping)
                return false;
        }
        host_.CameBack();
        state_.fleetRevision = fleetAt;
        state_.hostRevision = hostAt;
        report_.Applied(std::max(fleetAt, hostAt));
        report_.Passed();
        SaveState();
        return true;
    }

    // Every key under prefix at revision into values; revision gets the one
    // read at. Keys that hold no acceptable setting are reported and left out.
    etcd::Status Read(const std::string& prefix, int64_t at, std::map<Name, std::string>& values,
                      int64_t& revision) {
        std::vector<etcd::KeyValue> kvs;
        etcd::Status status = etcd_.Range(prefix, etcd::PrefixEnd(prefix), at, kvs, revision);
        if (!status) return status;
        if (at > 0) revision = at;
        for (const etcd::KeyValue& kv : kvs)
            if (auto name = Accept(prefix, kv)) values[*name] = kv.value;
        return status;
    }

    std::optional<Name> Accept(const std::string& prefix, const etcd::KeyValue& kv) {
        std::string why;
        if (auto name = Layout::SettingOf(prefix, kv.key, kv.value, why)) return name;
        report_.Skipped("skipped " + kv.key + ": " + why);
        return std::nullopt;
    }

    // Follows both prefixes from the revisions applied, until the stream
    // ends (true: to follow again, from the next member) or etcd has
    // compacted past them (false: to read everything again). progressed
    // tells whether the stream gave anything.
    bool Follow(bool& progressed) {
        etcd::Status status;
        std::unique_ptr<etcd::Watch> watch = etcd_.OpenWatch(
            {{fleetPrefix_, etcd::PrefixEnd(fleetPrefix_), state_.fleetRevision + 1},
             {hostPrefix_, etcd::PrefixEnd(hostPrefix_), state_.hostRevision + 1}},
            status);
        if (!watch) {
            report_.Error(status.error);
            streamFailed_ = true;
            return true;
        }
        auto lastSave = Clock::now(), lastCheck = Clock::now();
        std::vector<etcd::Watch::Response> responses;
        while (!stopping) {
            responses.clear();
            bool open = watch->Poll(100, responses, status);
            // The stream works (again): an error of an earlier one has passed.
            if (streamFailed_ && !responses.empty()) {
                report_.Passed();
                streamFailed_ = false;
            }
            progressed |= !responses.empty();
            for (const etcd::Watch::Response& response : responses) {
                if (response.canceled) {
                    if (response.compactRevision > 0) {
                        report_.Error("etcd compacted past revision " +
                                      std::to_string(response.compactRevision - 1) +
                                      "; reading everything again");
                        state_.fleetRevision = state_.hostRevision = 0;
                        return false;
                    }
                    report_.Error(etcd_.Endpoint() + ": watch cancelled: " + response.cancelReason);
                    streamFailed_ = true;
                    etcd_.MoveOn();
                    return true;
                }
                Take(response);
                if (stopping) return true;
            }
            if (!open) {
                report_.Error(status.error);
                streamFailed_ = true;
                etcd_.MoveOn();
                return true;
            }
            auto now = Clock::now();
            if (dirty_ && (responses.empty() || now - lastSave > std::chrono::milliseconds(100))) {
                SaveState();
                lastSave = now;
            }
            if (host_.CameBack()) Reapply();
            if (options_.verifyEvery > 0 && responses.empty() &&
                now - lastCheck > std::chrono::seconds(options_.verifyEvery)) {
                Verify();
                lastCheck = Clock::now();
            }
        }
        return true;
    }

    // One response of the stream: watcher 0 follows the fleet, 1 the host.
    void Take(const etcd::Watch::Response& response) {
        bool fleet = response.watchId == 0;
        int64_t& applied = fleet ? state_.fleetRevision : state_.hostRevision;
        const std::string& prefix = fleet ? fleetPrefix_ : hostPrefix_;
        auto& values = fleet ? effective_.fleetValues : effective_.hostValues;
        if (response.events.empty()) {
            // A progress report: the watcher has seen everything up to it.
            // The reply to a creation is none.
            if (!response.created && response.revision > applied) applied = response.revision;
            return;
        }
        for (const etcd::Event& event : response.events) {
            if (event.kv.modRevision <= applied) continue;  // seen before a reconnection
            std::string why;
            std::optional<Name> name = Layout::NameOf(prefix, event.kv.key, why);
            if (!name) {
                report_.Skipped("skipped " + event.kv.key + ": " + why);
            } else if (event.deleted) {
                values.erase(*name);
                Apply(*name);
            } else {
                // A key that holds no acceptable setting counts as absent,
                // as it does when everything is read again.
                if (Accept(prefix, event.kv))
                    values[*name] = event.kv.value;
                else
                    values.erase(*name);
                Apply(*name);
            }
            if (stopping) return;  // not applied: the revision stays
            applied = event.kv.modRevision;
            dirty_ = true;
            report_.Applied(applied);
        }
    }

    // Brings name on the host to what takes effect for it now.
    void Apply(const Name& name) {
        const std::string* value = effective_.ValueOf(name);
        auto was = applied_.find(name);
        if (value == nullptr) {
            // Left alone when the fleet never set it.
            if (was == applied_.end()) return;
            if (host_.Set(name, "")) applied_.erase(was);
            return;
        }
        if (was != applied_.end() && was->second == *value) return;
        if (host_.Set(name, *value)) applied_[name] = *value;
    }

    // After the host was away: everything again, since it may have
    // restarted from a file older than what it was given.
    void Reapply() {
        for (const auto& [name, value] : applied_)
            if (!host_.Set(name, value) && stopping) return;
    }

    // Sets again what the host no longer holds as given (a restart that lost
    // it, or a change made on the host).
    void Verify() {
        for (const auto& [name, value] : applied_) {
            bool readable = false;
            std::optional<std::string> held = host_.Get(name, readable);
            if (readable && held != value) host_.Set(name, value);
            if (stopping) return;
        }
    }

    void SaveState() {
        state_.names.clear();
        for (const auto& entry : applied_) state_.names.insert(entry.first);
        std::string error;
        if (!state_.Save(statePath_, error)) report_.Error(error);
        dirty_ = false;
    }

    AgentOptions options_;
    Layout layout_;
    etcd::Client etcd_;
    Report report_;
    Host host_;
    std::string statePath_, fleetPrefix_, hostPrefix_;
    State state_;
    Effective effective_;
    std::map<Name, std::string> applied_;
    bool dirty_ = false;
    bool streamFailed_ = false;  // the last error is the end of a stream
};

}  // namespace

int RunAgent(const ClusterOptions& cluster, const AgentOptions& options) {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    Agent agent(cluster, options);
    return agent.Run(cluster);
}

}  // namespace fleet
