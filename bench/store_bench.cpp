// Speed of one store with 200,000 entries (2,000 sections of 100 keys):
// parsing, loading, lookups that hit and miss, updates in place, listing and
// saving; and lookups from 1 to 16 threads at once on it and on a store of
// 200 entries (2 sections of 100 keys), alone and with 5 % updates.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "cfgsvc.h"
#include "config.h"

namespace {

// Times a CConfig store with Google Benchmark on generated, repeatable data. Text builds the large
// configuration once and Filled parses it into one store that the lookup, update, thread and list
// benchmarks share, while parsing, loading and saving use stores of their own. Names are prepared
// before the timed loops, in shuffled order. Because the large store is shared, a benchmark that
// changes values affects those that run after it unless it parses the text again.
constexpr int kSections = 2000;
constexpr int kKeysPerSection = 100;
constexpr int kEntries = kSections * kKeysPerSection;

using Name = std::pair<std::string, std::string>;

std::string SectionName(int s) {
    static const char* kinds[] = {"network", "display", "audio",  "storage", "logging",
                                  "device",  "serial",  "camera", "update",  "security"};
    // The kinds repeat every ten sections, so the number is what makes a name unique: 3 gives
    // "storage.unit3" and 13 gives "storage.unit13".
    return std::string(kinds[s % 10]) + ".unit" + std::to_string(s);
}

std::string KeyName(int k) {
    static const char* kinds[] = {"timeout_ms", "retry_count", "buffer_size", "enabled", "path",
                                  "name",       "address",     "port",        "level",   "mode"};
    // k % 10 picks the word and k / 10 the suffix, so the 100 keys of a section differ: 37 gives
    // "port_3".
    return std::string(kinds[k % 10]) + "_" + std::to_string(k / 10);
}

std::string ValueOf(int s, int k) {
    // Cycles through four shapes of value: a whole number, a path with backslashes, a decimal and
    // words. Section 2, key 4 gives 2 * 131 + 4, that is "266".
    switch (k % 4) {
        case 0:
            return std::to_string(s * 131 + k);
        case 1:
            return "data\\unit" + std::to_string(s) + "\\file" + std::to_string(k) + ".dat";
        case 2:
            return "0.25000000";
        default:
            return "a setting with words " + std::to_string(k);
    }
}

const std::string& Text() {
    // Built on the first call only. Callers keep references and c_str() pointers to it, which hold
    // because the string never changes afterwards.
    static const std::string text = [] {
        std::string t;
        for (int s = 0; s < kSections; ++s) {
            t.append("[").append(SectionName(s)).append("]\n");
            for (int k = 0; k < kKeysPerSection; ++k)
                t.append(KeyName(k)).append(" = ").append(ValueOf(s, k)).append("\n");
            t.append("\n");
        }
        return t;
    }();
    return text;
}

std::vector<Name> ShuffledNames(bool missing) {
    std::vector<Name> names;
    names.reserve(kEntries);
    // Generated keys all end in a digit, so one with "_x" added cannot match, though its section
    // exists: a miss has to be decided on the key.
    for (int s = 0; s < kSections; ++s)
        for (int k = 0; k < kKeysPerSection; ++k)
            names.emplace_back(SectionName(s), KeyName(k) + (missing ? "_x" : ""));
    // The fixed seed repeats the same order on each run, and shuffling keeps lookups from walking
    // the store in the order it was filled.
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    return names;
}

CConfig& Filled() {
    // Initialisation of a local static runs once even when several benchmark threads arrive
    // together. The store is not deleted, so the reference stays valid until the process ends.
    static CConfig* cfg = [] {
        auto* c = new CConfig;
        c->Parse(Text().c_str());
        return c;
    }();
    return *cfg;
}

std::string TempFile(const char* name) {
    const char* dir = getenv("TMPDIR");
    // The process id keeps two runs at the same time from using each other's files.
    return std::string(dir ? dir : "/tmp") + "/cfgsvc_bench_" + std::to_string(getpid()) + "_" +
           name;
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = Text();
    CConfig cfg;
    // The same store is parsed into each time, so from the second iteration on the time includes
    // replacing the 200,000 entries of the one before.
    for (auto _ : state) benchmark::DoNotOptimize(cfg.Parse(text.c_str()));
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    const std::string path = TempFile("load.cfg");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first Load reads it.
    std::ofstream(path, std::ios::binary) << Text();
    CConfig cfg;
    for (auto _ : state) benchmark::DoNotOptimize(cfg.Load(path.c_str()));
    state.SetItemsProcessed(state.iterations() * kEntries);
    unlink(path.c_str());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void Lookup(benchmark::State& state, bool missing) {
    CConfig& cfg = Filled();
    const std::vector<Name> names = ShuffledNames(missing);
    size_t i = 0;
    for (auto _ : state) {
        const Name& n = names[i];
        benchmark::DoNotOptimize(cfg.GetValue(n.first.c_str(), n.second.c_str()));
        // Wrapping by comparison keeps a division out of the timed loop.
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_LookupExisting(benchmark::State& state) {
    Lookup(state, false);
}
void BM_LookupMissing(benchmark::State& state) {
    Lookup(state, true);
}
BENCHMARK(BM_LookupExisting);
BENCHMARK(BM_LookupMissing);

// As generated, only the keys with k % 4 == 0 hold whole numbers, so three calls in four ask for
// an integer from some other text.
void BM_GetInt(benchmark::State& state) {
    CConfig& cfg = Filled();
    const std::vector<Name> names = ShuffledNames(false);
    size_t i = 0;
    for (auto _ : state) {
        const Name& n = names[i];
        benchmark::DoNotOptimize(cfg.GetInt(n.first.c_str(), n.second.c_str()));
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInt);

void BM_UpdateInPlace(benchmark::State& state) {
    CConfig& cfg = Filled();
    const std::vector<Name> names = ShuffledNames(false);
    size_t i = 0;
    unsigned round = 0;
    const char* values[] = {"first value", "second value"};
    for (auto _ : state) {
        const Name& n = names[i];
        benchmark::DoNotOptimize(
            cfg.SetString(n.first.c_str(), n.second.c_str(), values[round & 1]));
        // The value switches only after a full pass over the names. Pass 0 writes "first value"
        // everywhere and pass 1 "second value", so each call replaces a text that differs from the
        // new one.
        if (++i == names.size()) {
            i = 0;
            ++round;
        }
    }
    state.SetItemsProcessed(state.iterations());
    cfg.Parse(Text().c_str());  // back to the generated values for the others
}
BENCHMARK(BM_UpdateInPlace);

// The small store: the first two sections of the large one.
CConfig& SmallFilled() {
    // Kept for the whole process like the large store, and separate from it, so updates here leave
    // the large one alone.
    static CConfig* cfg = [] {
        auto* c = new CConfig;
        std::string text;
        for (int s = 0; s < 2; ++s) {
            text.append("[").append(SectionName(s)).append("]\n");
            for (int k = 0; k < kKeysPerSection; ++k)
                text.append(KeyName(k)).append(" = ").append(ValueOf(s, k)).append("\n");
        }
        c->Parse(text.c_str());
        return c;
    }();
    return *cfg;
}

const std::vector<Name>& SmallNames() {
    static const std::vector<Name> names = [] {
        std::vector<Name> n;
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < kKeysPerSection; ++k) n.emplace_back(SectionName(s), KeyName(k));
        std::shuffle(n.begin(), n.end(), std::mt19937(7));
        return n;
    }();
    return names;
}

// One list shared by the threads, which only read it, instead of 200,000 names built by each.
const std::vector<Name>& LargeNames() {
    static const std::vector<Name> names = ShuffledNames(false);
    return names;
}

// GetString from every thread, each from its own place in the names; with
// updateEvery, every so many calls is an update instead.
void Threaded(benchmark::State& state, CConfig& cfg, const std::vector<Name>& names,
              size_t updateEvery) {
    // Spreads the starting places evenly. Multiplying before dividing matters: thread 3 of 8
    // starts at 200,000 * 3 / 8 = 75,000, whereas 3 / 8 first would put every thread at 0.
    size_t i = names.size() * static_cast<size_t>(state.thread_index()) /
               static_cast<size_t>(state.threads());
    size_t untilUpdate = updateEvery;
    unsigned round = 0;
    const char* values[] = {"first value", "second value"};
    // Each thread has its own buffer, since GetString copies the value into it.
    char buffer[CFG_VALUE_SIZE];
    for (auto _ : state) {
        const Name& n = names[i];
        // With updateEvery 0 the first test fails and the counter is never decremented. With 20,
        // calls 1 to 19 read and call 20 updates, then the count starts again.
        if (updateEvery > 0 && --untilUpdate == 0) {
            untilUpdate = updateEvery;
            // round is raised before use, so a thread's first update writes "second value" and its
            // next one "first value".
            benchmark::DoNotOptimize(
                cfg.SetString(n.first.c_str(), n.second.c_str(), values[++round & 1]));
        } else {
            benchmark::DoNotOptimize(cfg.GetString(n.first.c_str(), n.second.c_str(), buffer));
        }
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_LookupThreads(benchmark::State& state) {
    Threaded(state, Filled(), LargeNames(), 0);
}
void BM_LookupThreadsSmall(benchmark::State& state) {
    Threaded(state, SmallFilled(), SmallNames(), 0);
}
void BM_Mixed95(benchmark::State& state) {
    // One call in 20 is an update, which is the 5 %.
    Threaded(state, Filled(), LargeNames(), 20);
}
void BM_Mixed95Small(benchmark::State& state) {
    Threaded(state, SmallFilled(), SmallNames(), 20);
}
// The range doubles: 1, 2, 4, 8 and 16 threads. Real time bases the rates on elapsed time rather
// than CPU time, so waiting on a lock counts.
BENCHMARK(BM_LookupThreads)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_LookupThreadsSmall)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_Mixed95)->Threads(8)->UseRealTime();
BENCHMARK(BM_Mixed95Small)->Threads(8)->UseRealTime();

void BM_GetList(benchmark::State& state) {
    CConfig& cfg = Filled();
    // The cast makes the product a size_t: 200,000 items of 256 bytes take 51,200,000 bytes,
    // allocated once outside the timed loop.
    std::vector<char> items(static_cast<size_t>(kEntries) * CFG_LIST_ITEM_SIZE);
    for (auto _ : state) benchmark::DoNotOptimize(cfg.GetList(items.data(), kEntries));
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_GetList)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
    const std::string path = TempFile("save.cfg");
    // A store of its own, so the "touch" entry never appears in the shared one.
    CConfig cfg;
    cfg.Parse(Text().c_str());
    for (auto _ : state) {
        // A change and its undoing set the modified flag and leave the entries.
        if (cfg.SetString("bench", "touch", "1") != 0 || cfg.SetString("bench", "touch", "") != 0)
            state.SkipWithError("set failed");
        // Save writes only a changed store, so without the two calls above later iterations would
        // time a save that does nothing. Those calls are part of the measured time.
        if (cfg.Save(path.c_str()) != 0) state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    // Counts the size of the generated text, not of the file that Save wrote.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text().size()));
    unlink(path.c_str());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the registered benchmarks in one process; that is why the static
// stores carry over between them.
BENCHMARK_MAIN();
