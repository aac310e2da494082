// Appending through files_writes beside plain fwrite: 1,000,000 lines of
// 100 bytes each, to files in the same folder. One iteration writes all the
// lines to a fresh file and closes it, so everything has reached the system.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cfgsvc.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 1000000;
constexpr size_t kLineSize = 100;

const std::string& Line() {
    static const std::string line = [] {
        std::string text;
        for (int i = 0; text.size() < kLineSize - 1; ++i) text += static_cast<char>('a' + i % 26);
        return text + "\n";
    }();
    return line;
}

// The log folder, where both kinds of file are written.
fs::path LogFolder() {
    std::string folder = get_log_path();
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

void Count(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * kLines * static_cast<int64_t>(kLineSize));
}

void BM_FilesWrites(benchmark::State& state) {
    const char* line = Line().c_str();
    const fs::path file = LogFolder() / "append.log";
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i) files_writes("append.log", line, 0);
        files_close("append.log");
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    Count(state);
}
BENCHMARK(BM_FilesWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain fwrite to a stream opened for appending; with a buffer size as the
// argument (0: the stream's default), a buffer of that size as the
// append-files have. glibc's setvbuf keeps its own size when given no buffer.
void BM_RawFwrite(benchmark::State& state) {
    const char* line = Line().c_str();
    const std::string file = (LogFolder() / "raw.log").string();
    std::vector<char> buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        FILE* stream = fopen(file.c_str(), "a");
        if (stream == nullptr) {
            state.SkipWithError("cannot open the raw file");
            break;
        }
        if (!buffer.empty()) setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
        for (int i = 0; i < kLines; ++i) fwrite(line, 1, kLineSize, stream);
        fclose(stream);
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    Count(state);
}
BENCHMARK(BM_RawFwrite)->Arg(0)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // A fresh working folder, so the default log folder is fresh too.
    char pattern[] = "/tmp/append_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) return 1;
    cfg_init();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    cfg_deinit();
    if (chdir("/") == 0) fs::remove_all(pattern);
    return 0;
}
