// NV12 to BGRA at 1920x1088 (a 1080p stream's coded size): this converter against the
// per-pixel reference, libyuv and libswscale.

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <random>

#include "codec/color.hpp"
#include "codec/color_reference.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1088;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;

const std::vector<std::uint8_t>& picture() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::uint8_t> b(kPixels + kPixels / 2);
        for (auto& v : b) {
            v = static_cast<std::uint8_t>(byte(rng));
        }
        return b;
    }();
    return bytes;
}

void report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}

// As the decoder calls it: a new output vector per picture.
void BM_Nv12ToBgra(benchmark::State& state) {
    for (auto _ : state) {
        auto out = kestrum::codec::nv12_to_bgra(picture(), kWidth, kHeight);
        benchmark::DoNotOptimize(out->data());
    }
    report(state);
}
BENCHMARK(BM_Nv12ToBgra);

// The conversion alone, into a buffer kept between pictures (like the libraries below).
void BM_ConvertNv12Planes(benchmark::State& state) {
    std::vector<std::uint8_t> out(kPixels * 4);
    const auto& in = picture();
    const kestrum::codec::Nv12Planes planes{in.data(), kWidth, in.data() + kPixels, kWidth};
    for (auto _ : state) {
        kestrum::codec::convert_to_bgra(planes, kWidth, kHeight, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_ConvertNv12Planes);

void BM_PerPixelReference(benchmark::State& state) {
    for (auto _ : state) {
        auto out = kestrum::codec::testing::reference_nv12_to_bgra(picture(), kWidth, kHeight);
        benchmark::DoNotOptimize(out->data());
    }
    report(state);
}
BENCHMARK(BM_PerPixelReference);

// libyuv's "ARGB" is the byte order B, G, R, A in memory, the same layout as ours.
void BM_LibyuvNv12ToArgb(benchmark::State& state) {
    std::vector<std::uint8_t> out(kPixels * 4);
    const auto& in = picture();
    for (auto _ : state) {
        libyuv::NV12ToARGB(in.data(), kWidth, in.data() + kPixels, kWidth, out.data(), kWidth * 4,
                           kWidth, kHeight);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_LibyuvNv12ToArgb);

void BM_SwscaleNv12ToBgra(benchmark::State& state) {
    SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth, kHeight,
                                         AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (context == nullptr) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    std::vector<std::uint8_t> out(kPixels * 4);
    const auto& in = picture();
    const std::uint8_t* src[] = {in.data(), in.data() + kPixels, nullptr, nullptr};
    const int src_stride[] = {static_cast<int>(kWidth), static_cast<int>(kWidth), 0, 0};
    std::uint8_t* dst[] = {out.data(), nullptr, nullptr, nullptr};
    const int dst_stride[] = {static_cast<int>(kWidth * 4), 0, 0, 0};
    for (auto _ : state) {
        sws_scale(context, src, src_stride, 0, kHeight, dst, dst_stride);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(context);
    report(state);
}
BENCHMARK(BM_SwscaleNv12ToBgra);

}  // namespace

BENCHMARK_MAIN();
