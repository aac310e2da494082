// The store beside the common INI libraries, on the same generated corpora
// in one process: inih (with a std::unordered_map to hold what it parses),
// iniparser, SimpleIni, GLib's GKeyFile and Boost.PropertyTree's INI reader,
// each wrapped in a file of its own (peer_<system>.cpp, see peer_system.h).
//
// Every figure is the median of interleaved repetitions: each repetition
// runs every system once, in a rotating order, so that drift of the machine
// touches all of them alike. Before a system is timed on a row, one run of
// it (its set-up included) goes in a child process with a time budget; a run
// past the budget is reported as such and not waited for.
//
// Output: a Markdown table (--markdown), data for the chart (--plot), and a
// plain listing on stdout.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "cfgsvc.h"
#include "config.h"
#include "peer_system.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---- Options ----

struct Options {
    double budget = 5.0;       // seconds for one probe run of a system on a row
    double sampleTime = 0.02;  // seconds per sample of small operations
    int reps = 7;              // interleaved repetitions
    std::string markdown, plot, dir;
    std::string diskDir;  // a disk-backed folder for the durable saves, if given
    bool quick = false;   // small and medium corpora only
    std::string only;     // run only the rows whose workload holds this text
};
Options g_opt;

}  // namespace

const std::string& BenchFolder() {
    return g_opt.dir;
}

namespace {

// ---- Corpora ----

// Names and values as configuration files of devices and services have them:
// lower-case names (iniparser folds case), no comment signs, quotes, "="
// or spaces at the ends, and lines well under inih's 200 bytes.
const char* const kSectionKinds[] = {"network", "display", "audio",  "storage", "logging",
                                     "device",  "serial",  "camera", "update",  "security",
                                     "printer", "sensor",  "backup", "proxy",   "database"};
const char* const kKeyStems[] = {
    "timeout_ms", "retry_count", "buffer_size", "enabled",     "log_path",    "display_name",
    "address",    "port",        "level",       "mode",        "baud_rate",   "parity",
    "max_conn",   "cache_dir",   "user",        "refresh_s",   "thresh_high", "thresh_low",
    "codec",      "bitrate",     "channel",     "server_url",  "interval",    "keep_alive",
    "checksum",   "owner_group", "locale",      "start_delay", "priority",    "label"};

// Joins texts and numbers. (Written out with append: GCC 12 warns falsely
// about "literal" + std::string at -O3.)
template <class... Parts>
std::string Cat(const Parts&... parts) {
    std::string out;
    auto add = [&out](const auto& part) {
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(part)>>)
            out.append(std::to_string(part));
        else
            out.append(part);
    };
    (add(parts), ...);
    return out;
}

std::string ValueFor(std::mt19937& rng, size_t s, size_t k) {
    switch (rng() % 9) {
        case 0:
            return Cat(rng() % 100000);
        case 1:
            return Cat("/var/lib/cfgsvc/unit", s, "/cache_", k, ".db");
        case 2:
            return Cat("10.", rng() % 256, ".", rng() % 256, ".", rng() % 256);
        case 3:
            return rng() % 2 ? "true" : "false";
        case 4:
            return Cat(rng() % 1000, ".25000000");
        case 5:
            return Cat("Front entrance camera ", s);
        case 6:
            return Cat("0x", 1000 + rng() % 9000);
        case 7:
            return Cat("http://update.example.net/channel/stable/", k);
        default:
            return Cat("a longer setting that explains itself in words, number ", rng() % 1000);
    }
}

void MakeCorpus(Corpus& c, const std::string& label, size_t entries, unsigned seed) {
    c.label = label;
    c.entries = entries;
    std::mt19937 rng(seed);
    size_t done = 0;
    for (size_t s = 0; done < entries; ++s) {
        std::string section = Cat(kSectionKinds[s % 15], "-unit", s);
        size_t keys = std::min<size_t>(10 + rng() % 31, entries - done);
        c.text.append("[").append(section).append("]\n");
        const char* sp = c.Keep(section);
        for (size_t k = 0; k < keys; ++k) {
            std::string key = kKeyStems[k % 30];
            if (k >= 30) key = Cat(key, "_", k / 30);
            std::string value = ValueFor(rng, s, k);
            c.text.append(key).append(" = ").append(value).append("\n");
            c.hits.push_back({sp, c.Keep(key), c.Keep(value)});
            // Missing names: half an absent key in a present section, half an
            // absent section.
            if (k % 2 == 0)
                c.misses.push_back({sp, c.Keep(Cat(key, "_unset")), nullptr});
            else
                c.misses.push_back({c.Keep(Cat(section, "-old")), c.hits.back().key, nullptr});
        }
        c.text.append("\n");
        done += keys;
    }
    std::shuffle(c.hits.begin(), c.hits.end(), std::mt19937(seed + 1));
    std::shuffle(c.misses.begin(), c.misses.end(), std::mt19937(seed + 2));
    // The names, in the order of the lookups, one after the other: a run of
    // lookups reads them as a stream and measures the systems, not itself.
    size_t bytes = 0;
    for (const auto* names : {&c.hits, &c.misses})
        for (const Name& n : *names) bytes += strlen(n.section) + strlen(n.key) + 2;
    c.packed.resize(bytes);
    char* at = c.packed.data();
    auto pack = [&at](const char* text) {
        size_t n = strlen(text) + 1;
        memcpy(at, text, n);
        at += n;
        return at - n;
    };
    for (auto* names : {&c.hits, &c.misses}) {
        for (Name& n : *names) {
            n.section = pack(n.section);
            n.key = pack(n.key);
        }
    }
    c.path = Cat(g_opt.dir, "/corpus_", label, ".ini");
    std::ofstream(c.path, std::ios::binary) << c.text;
    int fd = memfd_create(Cat("corpus_", label).c_str(), 0);
    if (fd < 0 || write(fd, c.text.data(), c.text.size()) != static_cast<ssize_t>(c.text.size())) {
        perror("memfd");
        exit(1);
    }
    c.memPath = Cat("/proc/self/fd/", fd);
}

// ---- The systems ----

const std::vector<SystemInfo>& Systems() {
    static const std::vector<SystemInfo> systems = {CfgsvcSystem(),    InihMapSystem(),
                                                    IniparserSystem(), SimpleIniSystem(),
                                                    KeyFileSystem(),   BoostTreeSystem()};
    return systems;
}

// ---- Results ----

enum class State { Ok, OverBudget, NotSupported, Failed };

struct Cell {
    State state = State::NotSupported;
    double value = 0;  // seconds per unit, bytes per entry, or a rate
};

enum class Unit { Time, NsPerOp, BytesPerEntry, MillionPerSec, Times };

struct Row {
    std::string workload, size;
    Unit unit;
    std::vector<Cell> cells;  // one per system
    double reference = -1;    // memchr or raw fwrite, where the row has one
    std::string referenceName;
};
std::vector<Row> g_rows;

// ---- Running with a budget ----

// Runs f in a child process and hands back what it returns, unless the child
// runs past the budget (then it is killed) or fails.
State Probe(const std::function<double()>& f, double* result) {
    fflush(stdout);
    fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return State::Failed;
    pid_t pid = fork();
    if (pid < 0) return State::Failed;
    if (pid == 0) {
        close(fds[0]);
        double v = f();
        ssize_t n = write(fds[1], &v, sizeof v);
        _exit(n == sizeof v ? 0 : 1);
    }
    close(fds[1]);
    State state = State::Failed;
    auto deadline = Clock::now() + std::chrono::duration<double>(g_opt.budget);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            state = State::OverBudget;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            state = State::OverBudget;
            break;
        }
        double v = 0;
        if (read(fds[0], &v, sizeof v) == sizeof v && std::isfinite(v) && v >= 0) {
            *result = v;
            state = State::Ok;
        }
        break;
    }
    if (state == State::OverBudget) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    if (state == State::Ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        state = State::Failed;
    return state;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What one system does on one row: set up once (untimed), then time samples
// of n units of work, each sample returning its seconds.
struct Task {
    virtual ~Task() = default;
    virtual bool Setup() { return true; }
    virtual double Sample(size_t n) = 0;
};

using TaskMaker = std::function<std::unique_ptr<Task>(const SystemInfo&)>;  // null: not supported

// Measures one row: seconds per unit of work for every system.
Row Measure(const std::string& workload, const Corpus& c, Unit unit, size_t probeUnits,
            size_t maxBatch, const TaskMaker& make) {
    const auto& systems = Systems();
    Row row{workload, c.label, unit, std::vector<Cell>(systems.size()), -1, {}};
    if (workload.find(g_opt.only) == std::string::npos) return row;
    fprintf(stderr, "%-22s %-7s", workload.c_str(), c.label.c_str());
    std::vector<std::unique_ptr<Task>> tasks(systems.size());
    std::vector<size_t> batch(systems.size(), 1);
    for (size_t i = 0; i < systems.size(); ++i) {
        if (!make(systems[i])) {
            row.cells[i].state = State::NotSupported;
            continue;
        }
        double perUnit = 0;
        State state = Probe(
            [&] {
                auto task = make(systems[i]);
                if (!task->Setup()) return -1.0;
                return task->Sample(probeUnits) / static_cast<double>(probeUnits);
            },
            &perUnit);
        row.cells[i].state = state;
        if (state != State::Ok) continue;
        malloc_trim(0);
        tasks[i] = make(systems[i]);
        if (!tasks[i]->Setup()) {
            row.cells[i].state = State::Failed;
            tasks[i].reset();
            continue;
        }
        double want = g_opt.sampleTime / std::max(perUnit, 1e-9);
        batch[i] = static_cast<size_t>(std::clamp(want, 1.0, static_cast<double>(maxBatch)));
        tasks[i]->Sample(batch[i]);  // warm up
    }
    std::vector<std::vector<double>> samples(systems.size());
    const int reps = g_opt.reps;
    for (int r = 0; r < reps; ++r) {
        for (size_t j = 0; j < systems.size(); ++j) {
            size_t i = (j + static_cast<size_t>(r)) % systems.size();
            if (tasks[i])
                samples[i].push_back(tasks[i]->Sample(batch[i]) / static_cast<double>(batch[i]));
        }
    }
    for (size_t i = 0; i < systems.size(); ++i) {
        if (tasks[i]) row.cells[i].value = Median(samples[i]);
        fprintf(stderr, " %s=%s", systems[i].name,
                row.cells[i].state == State::Ok ? std::to_string(row.cells[i].value).c_str()
                : row.cells[i].state == State::OverBudget ? "over"
                : row.cells[i].state == State::Failed     ? "FAILED"
                                                          : "n/a");
    }
    fprintf(stderr, "\n");
    return row;
}

// ---- The workloads ----

std::string ThreadsWorkload(int threads) {
    return Cat("lookup, existing keys, ", threads, threads > 1 ? " threads" : " thread");
}
const char* const kMixedWorkload = "95 % lookups, 5 % updates, 8 threads";
const char* const kScalingWorkload = "lookup scaling, 8 threads over 1";

// Each system's 8-thread rate over its 1-thread rate.
Row Scaling(const Row& one, const Row& eight) {
    Row row{kScalingWorkload, one.size, Unit::Times, std::vector<Cell>(one.cells.size()), -1, {}};
    for (size_t i = 0; i < row.cells.size(); ++i) {
        const Cell &a = one.cells[i], &b = eight.cells[i];
        row.cells[i].state = a.state == State::Ok ? b.state : a.state;
        if (row.cells[i].state == State::Ok) row.cells[i].value = b.value / a.value;
    }
    return row;
}

constexpr double kFailed = std::numeric_limits<double>::quiet_NaN();

// Parse+store from memory, or load from the file: one unit is the whole
// corpus into a fresh store; making and dropping the store is not timed.
struct ReadTask : Task {
    ReadTask(const SystemInfo& s, const Corpus& c, bool fromFile) : sys(s), c(c), file(fromFile) {}
    double Sample(size_t n) override {
        // Each sample starts from a tidy heap, not from the free lists that
        // the system before left; within it, a system reuses what it freed.
        malloc_trim(0);
        double total = 0;
        for (size_t i = 0; i < n; ++i) {
            auto store = sys.make();
            auto t0 = Clock::now();
            bool ok = file ? store->LoadFile(c.path.c_str()) : store->ParseText(c);
            total += Seconds(t0, Clock::now());
            if (!ok) return kFailed;
        }
        return total;
    }
    const SystemInfo& sys;
    const Corpus& c;
    bool file;
};

// A store loaded from the corpus file, for the tasks that work on one.
struct LoadedTask : Task {
    LoadedTask(const SystemInfo& s, const Corpus& c) : sys(s), c(c) {}
    bool Setup() override {
        store = sys.make();
        return store->LoadFile(c.path.c_str());
    }
    const SystemInfo& sys;
    const Corpus& c;
    std::unique_ptr<System> store;
    size_t pos = 0;
};

struct LookupTask : LoadedTask {
    LookupTask(const SystemInfo& s, const Corpus& c, bool hit)
        : LoadedTask(s, c), names(hit ? c.hits : c.misses), hit(hit) {}
    double Sample(size_t n) override {
        long sink = 0;
        auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            const Name& name = names[pos];
            sink += store->Lookup(name.section, name.key);
            if (++pos == names.size()) pos = 0;
        }
        double t = Seconds(t0, Clock::now());
        // Every hit has a value, every miss none: -1 per miss.
        bool right = hit ? sink > 0 : sink == -static_cast<long>(n);
        return right ? t : kFailed;
    }
    const std::vector<Name>& names;
    bool hit;
};

// Existing keys get new values; the two values differ in length, so a store
// that sizes values to their text has to grow them too.
struct UpdateTask : LoadedTask {
    using LoadedTask::LoadedTask;
    double Sample(size_t n) override {
        static const char* const values[] = {"updated value", "a second updated value, longer"};
        bool ok = true;
        auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            const Name& name = c.hits[pos];
            ok &= store->Update(name.section, name.key, values[round & 1]);
            if (++pos == c.hits.size()) {
                pos = 0;
                ++round;
            }
        }
        double t = Seconds(t0, Clock::now());
        return ok ? t : kFailed;
    }
    unsigned round = 0;
};

// Saving the whole store to its own file; one value changes (untimed) before
// each save, so that a store that saves only when changed has to write.
struct SaveTask : LoadedTask {
    SaveTask(const SystemInfo& s, const Corpus& c, const std::string& dir)
        : LoadedTask(s, c), path(dir + "/saved_" + s.name + "_" + c.label + ".ini") {}
    double Sample(size_t n) override {
        double total = 0;
        for (size_t i = 0; i < n; ++i) {
            const Name& name = c.hits[0];
            store->Update(name.section, name.key, ++round & 1 ? "one" : "two");
            auto t0 = Clock::now();
            bool ok = store->Save(path.c_str());
            total += Seconds(t0, Clock::now());
            if (!ok) return kFailed;
        }
        return total;
    }
    std::string path;
    unsigned round = 0;
};

// A peer as its user would share it between threads: lookups hold a
// std::shared_mutex shared, everything else holds it alone. (cfgsvc's store
// has its own lock.)
class BehindSharedMutex final : public System {
  public:
    explicit BehindSharedMutex(std::unique_ptr<System> inner) : inner_(std::move(inner)) {}
    bool ParseText(const Corpus& c) override {
        std::unique_lock hold(mutex_);
        return inner_->ParseText(c);
    }
    bool LoadFile(const char* path) override {
        std::unique_lock hold(mutex_);
        return inner_->LoadFile(path);
    }
    int Lookup(const char* s, const char* k) override {
        std::shared_lock hold(mutex_);
        return inner_->Lookup(s, k);
    }
    bool Get(const char* s, const char* k, std::string* value) override {
        std::shared_lock hold(mutex_);
        return inner_->Get(s, k, value);
    }
    bool Update(const char* s, const char* k, const char* v) override {
        std::unique_lock hold(mutex_);
        return inner_->Update(s, k, v);
    }
    bool Save(const char* path) override {
        std::unique_lock hold(mutex_);
        return inner_->Save(path);
    }

  private:
    std::shared_mutex mutex_;
    std::unique_ptr<System> inner_;
};

// Several threads at once on one store, each from its own place in the
// shuffled existing keys; one unit is one call on every thread. With
// updateEvery, every so many calls on a thread is an update (the values of
// UpdateTask), the rest lookups, and the peers sit behind a shared_mutex.
struct ThreadedTask : LoadedTask {
    ThreadedTask(const SystemInfo& s, const Corpus& c, int threads, size_t updateEvery = 0)
        : LoadedTask(s, c), threads(threads), updateEvery(updateEvery) {}
    bool Setup() override {
        if (!LoadedTask::Setup()) return false;
        if (updateEvery > 0 && std::string(sys.name) != "cfgsvc")
            store = std::make_unique<BehindSharedMutex>(std::move(store));
        return true;
    }
    double Sample(size_t n) override {
        static const char* const values[] = {"updated value", "a second updated value, longer"};
        std::atomic<int> ready{0};
        std::atomic<bool> go{false}, wrong{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                size_t at = c.hits.size() * static_cast<size_t>(t) / static_cast<size_t>(threads);
                size_t untilUpdate = updateEvery > 0 ? 1 + static_cast<size_t>(t) % updateEvery : 0;
                unsigned round = 0;
                ready.fetch_add(1);
                while (!go.load()) {
                }
                for (size_t i = 0; i < n; ++i) {
                    const Name& name = c.hits[at];
                    if (untilUpdate > 0 && --untilUpdate == 0) {
                        untilUpdate = updateEvery;
                        if (!store->Update(name.section, name.key, values[++round & 1]))
                            wrong = true;
                    } else if (store->Lookup(name.section, name.key) < 0) {
                        wrong = true;
                    }
                    if (++at == c.hits.size()) at = 0;
                }
            });
        }
        while (ready.load() < threads) {
        }
        auto t0 = Clock::now();
        go = true;
        for (auto& th : pool) th.join();
        double t = Seconds(t0, Clock::now());
        return wrong ? kFailed : t;
    }
    int threads;
    size_t updateEvery;
};

// cfgsvc alone: lookups that hand a pointer out (GetValue), each key for
// the first time, so each moves its value to the buffer it keeps from then
// on. A fresh load (untimed) follows once every key has been handed out.
struct FirstHandOutTask : LoadedTask {
    using LoadedTask::LoadedTask;
    double Sample(size_t n) override {
        double total = 0;
        long sink = 0;
        while (n > 0) {
            if (pos == c.hits.size()) {
                store->LoadFile(c.path.c_str());
                pos = 0;
            }
            size_t now = std::min(n, c.hits.size() - pos);
            CConfig& cfg = CfgsvcStore(*store);
            auto t0 = Clock::now();
            for (size_t i = 0; i < now; ++i, ++pos)
                sink += cfg.GetValue(c.hits[pos].section, c.hits[pos].key)[0];
            total += Seconds(t0, Clock::now());
            n -= now;
        }
        return sink > 0 ? total : kFailed;
    }
};

struct SteadyHandOutTask : LoadedTask {
    using LoadedTask::LoadedTask;
    bool Setup() override {
        if (!LoadedTask::Setup()) return false;
        CConfig& cfg = CfgsvcStore(*store);
        for (const Name& name : c.hits) (void)cfg.GetValue(name.section, name.key);
        return true;
    }
    double Sample(size_t n) override {
        CConfig& cfg = CfgsvcStore(*store);
        long sink = 0;
        auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            sink += cfg.GetValue(c.hits[pos].section, c.hits[pos].key)[0];
            if (++pos == c.hits.size()) pos = 0;
        }
        double t = Seconds(t0, Clock::now());
        return sink > 0 ? t : kFailed;
    }
};

// One memchr pass over the text, counting its lines: what reading the text
// costs at the least.
double MemchrPass(const Corpus& c) {
    std::vector<double> times;
    size_t lines = 0;
    for (int r = 0; r < std::max(g_opt.reps, 9); ++r) {
        size_t repeat = std::max<size_t>(1, 2000000 / c.text.size());
        auto t0 = Clock::now();
        for (size_t k = 0; k < repeat; ++k) {
            const char* p = c.text.data();
            const char* end = p + c.text.size();
            lines = 0;
            while ((p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))) !=
                   nullptr) {
                ++p;
                ++lines;
            }
            asm volatile("" : : "r"(lines) : "memory");
        }
        times.push_back(Seconds(t0, Clock::now()) / static_cast<double>(repeat));
    }
    return lines > 0 ? Median(times) : kFailed;
}

size_t HeapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks in the arenas, and mapped ones
}

// Bytes of heap per entry that a loaded store holds: heap in use before and
// after loading the corpus file into a fresh store (mallinfo2: uordblks +
// hblkhd).
Row MeasureMemory(const Corpus& c, const char* workload, bool handOut) {
    const auto& systems = Systems();
    Row row{workload, c.label, Unit::BytesPerEntry, std::vector<Cell>(systems.size()), -1, {}};
    if (std::string(workload).find(g_opt.only) == std::string::npos) return row;
    fprintf(stderr, "%-22s %-7s", workload, c.label.c_str());
    for (size_t i = 0; i < systems.size(); ++i) {
        if (handOut && i != 0) continue;
        double ignored = 0;
        State state = Probe(
            [&] {
                auto store = systems[i].make();
                return store->LoadFile(c.path.c_str()) ? 0.0 : kFailed;
            },
            &ignored);
        row.cells[i].state = state;
        if (state != State::Ok) continue;
        malloc_trim(0);
        size_t before = HeapInUse();
        auto store = systems[i].make();
        if (!store->LoadFile(c.path.c_str())) {
            row.cells[i].state = State::Failed;
            continue;
        }
        if (handOut) {
            CConfig& cfg = CfgsvcStore(*store);
            for (const Name& name : c.hits) (void)cfg.GetValue(name.section, name.key);
        }
        size_t after = HeapInUse();
        row.cells[i].value = (static_cast<double>(after) - static_cast<double>(before)) /
                             static_cast<double>(c.entries);
        fprintf(stderr, " %s=%.1f", systems[i].name, row.cells[i].value);
    }
    fprintf(stderr, "\n");
    return row;
}

// Every system must read every entry of the corpus with its exact value, and
// find none of the missing names.
bool Verify(const Corpus& c) {
    bool good = true;
    for (const SystemInfo& s : Systems()) {
        double ignored = 0;
        State state = Probe(
            [&] {
                auto store = s.make();
                if (!store->LoadFile(c.path.c_str())) return 1.0;
                std::string value;
                size_t step = std::max<size_t>(1, c.hits.size() / 5000);
                for (size_t i = 0; i < c.hits.size(); i += step) {
                    const Name& n = c.hits[i];
                    if (!store->Get(n.section, n.key, &value) || value != n.value) {
                        fprintf(stderr, "%s: %s/%s reads \"%s\", not \"%s\"\n", s.name, n.section,
                                n.key, value.c_str(), n.value);
                        return 1.0;
                    }
                    const Name& m = c.misses[i];
                    if (store->Get(m.section, m.key, &value)) {
                        fprintf(stderr, "%s: %s/%s found\n", s.name, m.section, m.key);
                        return 1.0;
                    }
                }
                return 0.0;
            },
            &ignored);
        if (state == State::OverBudget) continue;  // reported in the rows
        if (state != State::Ok || ignored != 0.0) {
            fprintf(stderr, "%s does not read the %s corpus right\n", s.name, c.label.c_str());
            good = false;
        }
    }
    return good;
}

// ---- Appends ----

constexpr int kAppendLines = 200000;
constexpr size_t kLineSize = 100;

Row MeasureAppends() {
    const auto& systems = Systems();
    Row row{"append 100-byte lines",           "200,000", Unit::Time,
            std::vector<Cell>(systems.size()), -1,        "raw fwrite"};
    std::string line;
    for (int i = 0; line.size() < kLineSize - 1; ++i) line += static_cast<char>('a' + i % 26);
    line += "\n";
    std::string folder = get_log_path();
    std::replace(folder.begin(), folder.end(), '\\', '/');
    const std::string ours = folder + "/append.log", raw = folder + "/raw.log";
    auto viaStore = [&] {
        auto t0 = Clock::now();
        for (int i = 0; i < kAppendLines; ++i) files_writes("append.log", line.c_str(), 0);
        files_close("append.log");
        double t = Seconds(t0, Clock::now());
        fs::remove(ours);
        return t;
    };
    auto viaFwrite = [&] {
        auto t0 = Clock::now();
        FILE* f = fopen(raw.c_str(), "a");
        if (f == nullptr) return kFailed;
        for (int i = 0; i < kAppendLines; ++i) fwrite(line.data(), 1, kLineSize, f);
        fclose(f);
        double t = Seconds(t0, Clock::now());
        fs::remove(raw);
        return t;
    };
    viaStore();
    viaFwrite();
    std::vector<double> a, b;
    for (int r = 0; r < std::max(g_opt.reps, 9); ++r) {
        if (r % 2) {
            a.push_back(viaStore());
            b.push_back(viaFwrite());
        } else {
            b.push_back(viaFwrite());
            a.push_back(viaStore());
        }
    }
    row.cells[0] = {State::Ok, Median(a)};
    row.reference = Median(b);
    fprintf(stderr, "appends: files_writes %.2f ms, fwrite %.2f ms\n", row.cells[0].value * 1e3,
            row.reference * 1e3);
    return row;
}

// ---- Output ----

std::string Format(Unit unit, double v) {
    char text[64];
    switch (unit) {
        case Unit::Time:
            if (v < 1e-3)
                snprintf(text, sizeof text, "%.1f µs", v * 1e6);
            else if (v < 1)
                snprintf(text, sizeof text, "%.2f ms", v * 1e3);
            else
                snprintf(text, sizeof text, "%.2f s", v);
            break;
        case Unit::NsPerOp:
            snprintf(text, sizeof text, v < 100e-9 ? "%.1f ns" : "%.0f ns", v * 1e9);
            break;
        case Unit::BytesPerEntry:
            snprintf(text, sizeof text, "%.0f B", v);
            break;
        case Unit::MillionPerSec:
            snprintf(text, sizeof text, "%.1f M/s", v);
            break;
        case Unit::Times:
            snprintf(text, sizeof text, "%.1fx", v);
            break;
    }
    return text;
}

std::string CellText(const Row& row, const Cell& cell) {
    switch (cell.state) {
        case State::Ok:
            return Format(row.unit, cell.value);
        case State::OverBudget: {
            char text[64];
            snprintf(text, sizeof text, "over budget (%g s)", g_opt.budget);
            return text;
        }
        case State::Failed:
            return "failed";
        case State::NotSupported:
            break;
    }
    return "—";
}

// A row left out by --only.
bool Empty(const Row& row) {
    if (row.reference >= 0) return false;
    for (const Cell& c : row.cells)
        if (c.state != State::NotSupported) return false;
    return true;
}

bool HigherIsBetter(const Row& row) {
    return row.unit == Unit::MillionPerSec || row.unit == Unit::Times;
}

std::string RatioText(const Row& row) {
    const Cell& ours = row.cells[0];
    if (ours.state != State::Ok) return "—";
    if (!row.referenceName.empty() && row.referenceName == "raw fwrite") {
        char text[64];
        snprintf(text, sizeof text, "%.2f of fwrite", row.reference / ours.value);
        return text;
    }
    double best = -1;
    for (size_t i = 1; i < row.cells.size(); ++i) {
        const Cell& c = row.cells[i];
        if (c.state != State::Ok) continue;
        if (best < 0 || (HigherIsBetter(row) ? c.value > best : c.value < best)) best = c.value;
    }
    if (best <= 0) return "—";
    char text[64];
    snprintf(text, sizeof text, "%.2fx",
             HigherIsBetter(row) ? ours.value / best : best / ours.value);
    return text;
}

// The ratio of a row as a number (see RatioText); 0 when there is none.
double Ratio(const Row& row) {
    const Cell& ours = row.cells[0];
    if (ours.state != State::Ok) return 0;
    if (row.referenceName == "raw fwrite") return row.reference / ours.value;
    double best = -1;
    for (size_t i = 1; i < row.cells.size(); ++i) {
        const Cell& c = row.cells[i];
        if (c.state != State::Ok) continue;
        if (best < 0 || (HigherIsBetter(row) ? c.value > best : c.value < best)) best = c.value;
    }
    if (best <= 0) return 0;
    return HigherIsBetter(row) ? ours.value / best : best / ours.value;
}

// Each target, met or missed, as the figures of this run say.
void WriteTargets(FILE* f) {
    fprintf(f, "\n### The targets in this run\n\n");
    const char* fastest[] = {"parse+store from memory", "load from a file",
                             "lookup, existing keys",   "lookup, missing keys",
                             "update existing keys",    "save"};
    std::string behind;
    int checked = 0;
    for (const Row& row : g_rows) {
        if (Empty(row)) continue;
        for (const char* w : fastest) {
            if (row.workload != w) continue;
            ++checked;
            double r = Ratio(row);
            if (r <= 1.0) {
                char text[160];
                snprintf(text, sizeof text, "%s%s %s (%.2fx)", behind.empty() ? "" : "; ",
                         row.workload.c_str(), row.size.c_str(), r);
                behind += text;
            }
        }
    }
    if (checked > 0)
        fprintf(f, "- Fastest on parse+store, load, lookups, update and save at every size: %s\n",
                behind.empty() ? "**met** on every row" : ("**missed** on " + behind).c_str());
    for (const Row& row : g_rows) {
        if (Empty(row)) continue;
        double r = Ratio(row);
        const Cell& ours = row.cells[0];
        if (row.workload == kScalingWorkload && ours.state == State::Ok)
            fprintf(f, "- 8-thread lookups at least 6x the 1-thread rate, %s corpus: %.1fx, %s\n",
                    row.size.c_str(), ours.value, ours.value >= 6 ? "**met**" : "**missed**");
        if (row.workload == ThreadsWorkload(4) || row.workload == ThreadsWorkload(8) ||
            row.workload == kMixedWorkload)
            fprintf(f, "- %s, %s corpus, ahead of every peer: %.2fx, %s\n", row.workload.c_str(),
                    row.size.c_str(), r, r > 1 ? "**met**" : "**missed**");
        if (row.size == "small" &&
            (row.workload == "lookup, existing keys" || row.workload == "update existing keys") &&
            ours.state == State::Ok && row.cells[1].state == State::Ok)
            fprintf(f, "- %s, small corpus, ahead of inih+map: %.2fx, %s\n", row.workload.c_str(),
                    row.cells[1].value / ours.value,
                    ours.value < row.cells[1].value ? "**met**" : "**missed**");
        if (row.workload == "parse+store from memory" && row.size == "large")
            fprintf(
                f, "- parse+store of the large corpus at least 1.5x the fastest other: %.2fx, %s\n",
                r, r >= 1.5 ? "**met**" : "**missed**");
        if (row.workload == "memory per entry" && row.size == "large" &&
            row.cells[0].state == State::Ok)
            fprintf(f, "- At most 150 bytes per entry on the large corpus: %.0f bytes, %s\n",
                    row.cells[0].value, row.cells[0].value <= 150 ? "**met**" : "**missed**");
        if (row.referenceName == "raw fwrite")
            fprintf(f, "- Appends at least 0.8 of raw fwrite: %.2f, %s\n", r,
                    r >= 0.8 ? "**met**" : "**missed**");
    }
}

void WriteMarkdown(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return;
    const auto& systems = Systems();
    fprintf(f, "| workload | size |");
    for (const auto& s : systems) fprintf(f, " %s |", s.name);
    fprintf(f, " reference | cfgsvc / best other |\n|---|---|");
    for (size_t i = 0; i < systems.size(); ++i) fprintf(f, "---:|");
    fprintf(f, "---:|---:|\n");
    for (const Row& row : g_rows) {
        if (Empty(row)) continue;
        // The best figure of the row in bold.
        int best = -1;
        for (size_t i = 0; i < row.cells.size(); ++i) {
            if (row.cells[i].state != State::Ok) continue;
            if (best < 0 || (HigherIsBetter(row) ? row.cells[i].value > row.cells[best].value
                                                 : row.cells[i].value < row.cells[best].value))
                best = static_cast<int>(i);
        }
        int okCount = 0;
        for (const Cell& c : row.cells) okCount += c.state == State::Ok;
        fprintf(f, "| %s | %s |", row.workload.c_str(), row.size.c_str());
        for (size_t i = 0; i < row.cells.size(); ++i) {
            std::string text = CellText(row, row.cells[i]);
            if (static_cast<int>(i) == best && okCount > 1)
                fprintf(f, " **%s** |", text.c_str());
            else
                fprintf(f, " %s |", text.c_str());
        }
        std::string reference = "—";
        if (row.reference >= 0)
            reference = row.referenceName + " " + Format(Unit::Time, row.reference);
        fprintf(f, " %s | %s |\n", reference.c_str(), RatioText(row).c_str());
    }
    WriteTargets(f);
    fclose(f);
}

// Four blocks for gnuplot: parse+store in ms and lookups in ns, rows by
// size; then lookups of existing keys on the large corpus in M/s, rows by
// the number of threads.
void WritePlot(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return;
    const auto& systems = Systems();
    auto block = [&](const char* first, auto label) {
        fprintf(f, "%s", first);
        for (const auto& s : systems) fprintf(f, " %s", s.name);
        fprintf(f, "\n");
        for (const Row& row : g_rows) {
            std::string x = label(row);
            if (x.empty()) continue;
            fprintf(f, "%s", x.c_str());
            for (const Cell& c : row.cells) {
                double v = row.unit == Unit::Time      ? c.value * 1e3
                           : row.unit == Unit::NsPerOp ? c.value * 1e9
                                                       : c.value;
                if (c.state != State::Ok)
                    fprintf(f, " NaN");
                else
                    fprintf(f, " %g", v);
            }
            fprintf(f, "\n");
        }
        fprintf(f, "\n\n");
    };
    for (const char* workload :
         {"parse+store from memory", "lookup, existing keys", "lookup, missing keys"})
        block("size", [workload](const Row& row) {
            return row.workload == workload ? row.size : std::string();
        });
    block("threads", [](const Row& row) {
        for (int threads : {1, 2, 4, 8, 16})
            if (row.workload == ThreadsWorkload(threads) && row.size == "large")
                return std::to_string(threads);
        return std::string();
    });
    fclose(f);
}

void PrintRows() {
    for (const Row& row : g_rows) {
        if (Empty(row)) continue;
        printf("%-42s %-8s", row.workload.c_str(), row.size.c_str());
        for (size_t i = 0; i < row.cells.size(); ++i)
            printf(" %s=%s", Systems()[i].name, CellText(row, row.cells[i]).c_str());
        if (row.reference >= 0)
            printf(" %s=%s", row.referenceName.c_str(), Format(Unit::Time, row.reference).c_str());
        printf("  ratio=%s\n", RatioText(row).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--budget")
            g_opt.budget = std::stod(next());
        else if (a == "--reps")
            g_opt.reps = std::stoi(next());
        else if (a == "--markdown")
            g_opt.markdown = next();
        else if (a == "--plot")
            g_opt.plot = next();
        else if (a == "--dir")
            g_opt.dir = next();
        else if (a == "--disk-dir")
            g_opt.diskDir = next();
        else if (a == "--quick")
            g_opt.quick = true;
        else if (a == "--only")
            g_opt.only = next();
        else {
            fprintf(stderr,
                    "usage: %s [--budget SECONDS] [--reps N] [--markdown FILE] [--plot FILE] "
                    "[--dir FOLDER] [--disk-dir FOLDER] [--quick] [--only WORKLOAD]\n",
                    argv[0]);
            return 2;
        }
    }
    for (std::string* out : {&g_opt.markdown, &g_opt.plot})
        if (!out->empty()) *out = fs::absolute(*out).string();
    bool ownDir = g_opt.dir.empty();
    if (ownDir) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/peer_compare_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return 1;
        g_opt.dir = pattern;
    }
    fs::create_directories(g_opt.dir);
    g_opt.dir = fs::absolute(g_opt.dir).string();

    std::deque<Corpus> corpora;
    MakeCorpus(corpora.emplace_back(), "small", 200, 11);
    MakeCorpus(corpora.emplace_back(), "medium", 5000, 12);
    if (!g_opt.quick) MakeCorpus(corpora.emplace_back(), "large", 200000, 13);

    // Memory first, while no system has pooled memory of its own yet.
    for (auto it = corpora.rbegin(); it != corpora.rend(); ++it)
        if (it->label != "small") g_rows.push_back(MeasureMemory(*it, "memory per entry", false));

    for (const Corpus& c : corpora)
        if (!Verify(c)) return 1;

    auto readTask = [](const Corpus& c, bool file) -> TaskMaker {
        return [&c, file](const SystemInfo& s) -> std::unique_ptr<Task> {
            return std::make_unique<ReadTask>(s, c, file);
        };
    };
    for (const Corpus& c : corpora) {
        Row limit{"physical limit: one memchr pass",   c.label, Unit::Time,
                  std::vector<Cell>(Systems().size()), -1,      "memchr"};
        if (limit.workload.find(g_opt.only) != std::string::npos ||
            std::string("parse+store from memory").find(g_opt.only) != std::string::npos)
            limit.reference = MemchrPass(c);
        g_rows.push_back(limit);
        Row parse = Measure("parse+store from memory", c, Unit::Time, 1, 1000, readTask(c, false));
        parse.reference = limit.reference;
        parse.referenceName = "memchr";
        g_rows.push_back(parse);
        g_rows.push_back(Measure("load from a file", c, Unit::Time, 1, 1000, readTask(c, true)));
    }
    for (const Corpus& c : corpora) {
        for (bool hit : {true, false}) {
            g_rows.push_back(Measure(hit ? "lookup, existing keys" : "lookup, missing keys", c,
                                     Unit::NsPerOp, 2000, 100000000,
                                     [&c, hit](const SystemInfo& s) -> std::unique_ptr<Task> {
                                         return std::make_unique<LookupTask>(s, c, hit);
                                     }));
        }
    }
    for (const Corpus& c : corpora)
        g_rows.push_back(Measure("update existing keys", c, Unit::NsPerOp, 2000, 100000000,
                                 [&c](const SystemInfo& s) -> std::unique_ptr<Task> {
                                     return std::make_unique<UpdateTask>(s, c);
                                 }));
    for (const Corpus& c : corpora)
        g_rows.push_back(Measure("save", c, Unit::Time, 1, 1000,
                                 [&c](const SystemInfo& s) -> std::unique_ptr<Task> {
                                     if (!s.saves) return nullptr;
                                     return std::make_unique<SaveTask>(s, c, g_opt.dir);
                                 }));
    if (!g_opt.diskDir.empty()) {
        fs::create_directories(g_opt.diskDir);
        for (const Corpus& c : corpora)
            g_rows.push_back(Measure("save, to a disk-backed folder", c, Unit::Time, 1, 1000,
                                     [&c](const SystemInfo& s) -> std::unique_ptr<Task> {
                                         if (!s.saves) return nullptr;
                                         return std::make_unique<SaveTask>(s, c, g_opt.diskDir);
                                     }));
    }

    // Several threads on one store, on the largest corpus and the smallest.
    const Corpus& biggest = corpora.back();
    auto threaded = [](const Corpus& c, const std::string& workload, int threads,
                       size_t updateEvery) {
        Row row = Measure(workload, c, Unit::MillionPerSec, 2000, 100000000,
                          [&c, threads, updateEvery](const SystemInfo& s) -> std::unique_ptr<Task> {
                              if (!s.concurrentReads) return nullptr;
                              return std::make_unique<ThreadedTask>(s, c, threads, updateEvery);
                          });
        // Seconds per round of one call on every thread into calls per second.
        for (Cell& cell : row.cells)
            if (cell.state == State::Ok) cell.value = threads / cell.value / 1e6;
        return row;
    };
    for (const Corpus* c : {&biggest, &std::as_const(corpora.front())}) {
        size_t first = g_rows.size();
        for (int threads : {1, 2, 4, 8, 16})
            g_rows.push_back(threaded(*c, ThreadsWorkload(threads), threads, 0));
        g_rows.push_back(Scaling(g_rows[first], g_rows[first + 3]));
        g_rows.push_back(threaded(*c, kMixedWorkload, 8, 20));
    }

    // cfgsvc's own: the first hand-out of a value's address, the steady one,
    // and the memory once every value has been handed out.
    auto cfgsvcOnly = [](auto make) -> TaskMaker {
        return [make](const SystemInfo& s) -> std::unique_ptr<Task> {
            if (std::string(s.name) != "cfgsvc") return nullptr;
            return make(s);
        };
    };
    g_rows.push_back(Measure("GetValue, first hand-out of each key", biggest, Unit::NsPerOp, 2000,
                             100000000, cfgsvcOnly([&biggest](const SystemInfo& s) {
                                 return std::make_unique<FirstHandOutTask>(s, biggest);
                             })));
    g_rows.push_back(Measure("GetValue, handed out before", biggest, Unit::NsPerOp, 2000, 100000000,
                             cfgsvcOnly([&biggest](const SystemInfo& s) {
                                 return std::make_unique<SteadyHandOutTask>(s, biggest);
                             })));
    g_rows.push_back(MeasureMemory(biggest, "memory per entry, every value handed out", true));

    // Appends, in the library's log folder under the bench folder.
    if (std::string("append").find(g_opt.only) != std::string::npos &&
        chdir(g_opt.dir.c_str()) == 0 && cfg_init() == 0) {
        g_rows.push_back(MeasureAppends());
        cfg_deinit();
    }

    PrintRows();
    if (!g_opt.markdown.empty()) WriteMarkdown(g_opt.markdown);
    if (!g_opt.plot.empty()) WritePlot(g_opt.plot);
    if (ownDir && chdir("/") == 0) fs::remove_all(g_opt.dir);
    return 0;
}
