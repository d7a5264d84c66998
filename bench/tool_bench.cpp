// What a get-profile line of `icctool batch` costs against one
// IccHeciGetProfileCmd call, both against the same iccsim on the stub pipe.
// Run by bench/tool_bench.sh, which starts the simulator, runs this and the
// Python package's figures (bench/python_bench.py), and prints the ratios.
//
//   XDG_RUNTIME_DIR=<where iccsim serves> build/linux/bin/iccheci_tool_bench
//
// ICC_BENCH_ICCTOOL names another icctool to measure (an older build, for a
// figure from before a change). Counter "s_per_line" / "s_per_call": the
// seconds one line or one call takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "iccheci.h"

namespace {

constexpr int kLines = 5000;

std::string icctoolPath() {
    const char* other = std::getenv("ICC_BENCH_ICCTOOL");
    return other != nullptr && other[0] != '\0' ? other : ICC_BENCH_ICCTOOL_DEFAULT;
}

void BM_GetProfileCall(benchmark::State& state) {
    HANDLE h = nullptr;
    if (HeciChannelOpenStub(&h) != IccLibSuccess) {
        state.SkipWithError("no iccsim serves the stub pipe: run bench/tool_bench.sh");
        return;
    }
    for (auto _ : state) {
        uint8_t byte = 0, profile = 0, flag = 0, nibble = 0;
        uint32_t icc = 0;
        IccLibStatus st = IccHeciGetProfileCmd(1, h, 1000, 0, 0, 0, 0, &byte, &profile, &flag,
                                               &nibble, &icc);
        if (st != IccLibSuccess || icc != 0) {
            state.SkipWithError("IccHeciGetProfileCmd failed");
            break;
        }
        benchmark::DoNotOptimize(profile);
    }
    HeciChannelClose(h);
    state.counters["s_per_call"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetProfileCall)->MinTime(2.0)->UseRealTime();

// One run of icctool batch over a file of kLines get-profile lines, its
// results to /dev/null.
void BM_BatchGetProfileLine(benchmark::State& state) {
    char path[] = "/tmp/iccheci-bench-batch-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot make the batch file");
        return;
    }
    std::string text;
    for (int i = 0; i < kLines; ++i) text += "get-profile\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write the batch file");
    }
    ::close(fd);
    const std::string tool = icctoolPath();
    for (auto _ : state) {
        pid_t pid = ::fork();
        if (pid < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(tool.c_str(), tool.c_str(), "batch", path, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("icctool batch did not exit 0 (is iccsim serving the stub pipe?)");
            break;
        }
    }
    ::unlink(path);
    state.SetItemsProcessed(state.iterations() * kLines);
    state.counters["s_per_line"] =
        benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchGetProfileLine)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
