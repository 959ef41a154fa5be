// The cost of forward error correction: making a frame's parity on the host, and rebuilding
// lost fragments on the viewer. Compare with the frame period (16.7 ms at 60 pictures per
// second) and with a memcpy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "protocol/parity.hpp"

namespace {

using namespace kestrum::protocol;

std::vector<VideoFragment> make_frame(std::uint16_t count) {
    std::mt19937 random(count);
    std::vector<VideoFragment> fragments;
    for (std::uint16_t i = 0; i < count; ++i) {
        Bytes data(kMaxFragmentData);
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(random());
        }
        fragments.push_back({1, i, count, false, 0, std::move(data)});
    }
    return fragments;
}

// A P frame at 15 Mbit/s and 60 pictures per second is about 31 fragments; a key frame runs
// to a few hundred.
void BM_MakeParity(benchmark::State& state) {
    const auto fragments = make_frame(static_cast<std::uint16_t>(state.range(0)));
    const auto percent = static_cast<unsigned>(state.range(1));
    for (auto _ : state) {
        auto parity = make_parity(fragments, {.percent = percent, .minimum = 1});
        benchmark::DoNotOptimize(parity.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * kMaxFragmentData);
}
BENCHMARK(BM_MakeParity)->Args({31, 10})->Args({31, 20})->Args({300, 20});

void BM_RebuildLost(benchmark::State& state) {
    const auto count = static_cast<std::uint16_t>(state.range(0));
    const auto lost = static_cast<std::size_t>(state.range(1));
    const auto fragments = make_frame(count);
    const auto parity = make_parity(fragments, {.percent = 20, .minimum = 1});
    for (auto _ : state) {
        FrameAssembler assembler;
        assembler.push_parity(make_parity(std::vector<VideoFragment>{{0, 0, 1, false, 0, {1}}},
                                          {.percent = 100, .minimum = 1})[0]);
        for (std::size_t i = lost; i < fragments.size(); ++i) {
            assembler.push(fragments[i]);
        }
        for (const auto& row : parity) {
            auto outcome = assembler.push_parity(row);
            benchmark::DoNotOptimize(outcome);
        }
    }
    state.SetBytesProcessed(state.iterations() * count * kMaxFragmentData);
}
BENCHMARK(BM_RebuildLost)->Args({31, 1})->Args({31, 3})->Args({200, 10});

// The anchor: copying the frame's bytes once.
void BM_CopyFrame(benchmark::State& state) {
    const auto fragments = make_frame(static_cast<std::uint16_t>(state.range(0)));
    Bytes out(fragments.size() * kMaxFragmentData);
    for (auto _ : state) {
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            std::memcpy(out.data() + i * kMaxFragmentData, fragments[i].data.data(),
                        kMaxFragmentData);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * kMaxFragmentData);
}
BENCHMARK(BM_CopyFrame)->Arg(31)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
