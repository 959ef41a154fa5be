// Capture-to-picture latency on loopback: the host stamps each frame from the monotonic clock
// when it captures it, kestrum-connect reads the same clock when the picture is in its frame
// slot and reports p50, p95 and p99 for every second. The counters are the means of those
// per-second figures over steady_time() seconds, beside the mean decode time, the pictures a
// second, the frames lost and (from runs of 10 s or more) the host's encode time.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "session_programs.hpp"

namespace {

using namespace kestrum::bench;

void BM_CaptureToPicture(benchmark::State& state) {
    const std::string size = std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
    const std::string fps = std::to_string(state.range(2));
    for (auto _ : state) {
        LoopbackSession session({"--source", "desktop", "--size", size, "--fps", fps, "--bitrate",
                                 state.range(0) > 1280 ? "16M" : "6M"});
        if (!session.error.empty()) {
            state.SkipWithError(session.error.c_str());
            break;
        }
        const auto lines = steady_lines(*session.viewer);
        double sums[6] = {};
        double with_latency = 0;
        for (const auto& line : lines) {
            sums[0] += json_number(line, "fps").value_or(0);
            sums[1] += json_number(line, "decode_ms").value_or(0);
            sums[2] += json_number(line, "lost").value_or(0);
            if (auto p50 = json_number(line, "latency_p50")) {
                with_latency += 1;
                sums[3] += *p50;
                sums[4] += json_number(line, "latency_p95").value_or(0);
                sums[5] += json_number(line, "latency_p99").value_or(0);
            }
        }
        if (lines.empty() || with_latency == 0) {
            state.SkipWithError("no pictures with comparable stamps arrived");
            break;
        }
        // The host's progress line (every 10 s) gives its encode time, which with the decode
        // time makes the goal: p50 within encode + decode + 5 ms.
        const std::string log = session.host_log();
        if (const auto at = log.rfind(", encode "); at != std::string::npos) {
            const double encode_ms = std::strtod(log.c_str() + at + 9, nullptr);
            state.counters["encode_ms"] = encode_ms;
            state.counters["goal_p50_ms"] =
                encode_ms + sums[1] / static_cast<double>(lines.size()) + 5;
        }
        const double seconds = static_cast<double>(lines.size());
        state.counters["fps"] = sums[0] / seconds;
        state.counters["decode_ms"] = sums[1] / seconds;
        state.counters["lost"] = sums[2];
        state.counters["p50_ms"] = sums[3] / with_latency;
        state.counters["p95_ms"] = sums[4] / with_latency;
        state.counters["p99_ms"] = sums[5] / with_latency;
    }
}
BENCHMARK(BM_CaptureToPicture)
    ->Args({1280, 720, 30})
    ->Args({1920, 1080, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
