// Resident memory of kestrum-connect in a steady session: a relay and a host on loopback
// streaming the test picture at 1280x720@30 and the desktop source at 1920x1080@60, the
// viewer's memory read from /proc after steady_time() seconds of pictures.

#include <benchmark/benchmark.h>

#include "session_programs.hpp"

namespace {

using namespace kestrum::bench;

void run(benchmark::State& state, const std::vector<std::string>& host_args) {
    for (auto _ : state) {
        LoopbackSession session(host_args);
        if (!session.error.empty()) {
            state.SkipWithError(session.error.c_str());
            break;
        }
        const auto lines = steady_lines(*session.viewer);
        if (lines.empty()) {
            state.SkipWithError("no pictures arrived");
            break;
        }
        double fps_sum = 0;
        double fps_highest = 0;
        for (const auto& line : lines) {
            const double fps = json_number(line, "fps").value_or(0);
            fps_sum += fps;
            fps_highest = std::max(fps_highest, fps);
        }
        const auto rss = status_kilobytes(session.viewer->pid(), "VmRSS");
        const auto peak = status_kilobytes(session.viewer->pid(), "VmHWM");
        if (!rss || !peak) {
            state.SkipWithError("the viewer's memory could not be read");
            break;
        }
        state.counters["rss_MB"] = *rss / 1024.0;
        state.counters["peak_rss_MB"] = *peak / 1024.0;
        state.counters["fps_mean"] = fps_sum / static_cast<double>(lines.size());
        state.counters["fps_highest"] = fps_highest;
    }
}

void BM_ConnectSteadyMemory(benchmark::State& state) {
    run(state, {"--size", "1280x720", "--fps", "30"});
}
BENCHMARK(BM_ConnectSteadyMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ConnectSteadyMemoryDesktop1080p60(benchmark::State& state) {
    run(state, {"--source", "desktop", "--size", "1920x1080", "--fps", "60", "--bitrate", "16M"});
}
BENCHMARK(BM_ConnectSteadyMemoryDesktop1080p60)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
