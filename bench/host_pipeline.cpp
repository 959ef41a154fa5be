// The host's picture path at 1920x1080: rendering the desktop source, converting a captured
// BGRX screen to I420, and encoding with one to eight openh264 threads at 15 Mbit/s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "colour_convert.hpp"
#include "desktop_scene.hpp"
#include "h264_encoder.hpp"
#include "tools/host/h264_decoder.hpp"

namespace {

using namespace kestrum::tools;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;

void BM_DesktopRender(benchmark::State& state) {
    DesktopScene scene(kWidth, kHeight, kFps);
    Picture picture(kWidth, kHeight);
    std::uint32_t frame = 0;
    for (auto _ : state) {
        scene.render(++frame, picture);
        benchmark::DoNotOptimize(picture.y.data());
    }
}
BENCHMARK(BM_DesktopRender)->Unit(benchmark::kMillisecond);

void BM_BgrxToI420(benchmark::State& state) {
    std::vector<std::uint8_t> screen(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < screen.size(); ++i) {
        screen[i] = static_cast<std::uint8_t>(i * 13 + i / 7777);
    }
    Picture picture(kWidth, kHeight);
    for (auto _ : state) {
        bgrx_to_i420(screen.data(), std::size_t{kWidth} * 4, picture);
        benchmark::DoNotOptimize(picture.y.data());
    }
}
BENCHMARK(BM_BgrxToI420)->Unit(benchmark::kMillisecond);

// Luma PSNR in dB of a decoded picture against the picture that was encoded.
double luma_psnr(const Picture& source, const kestrum::tools::testing::DecodedPicture& decoded) {
    double squares = 0;
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            const double error =
                source.y[static_cast<std::size_t>(y) * source.width + x] - decoded.at(x, y);
            squares += error * error;
        }
    }
    const double mean = squares / (static_cast<double>(source.width) * source.height);
    return mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
}

// Encodes a second of the desktop source (after its key frame) per iteration, with the given
// number of openh264 threads. Only the encoding is timed; every picture is also decoded to
// report the luma PSNR the bitrate buys.
void BM_Encode(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto encoder = H264Encoder::create({.width = kWidth,
                                        .height = kHeight,
                                        .fps = kFps,
                                        .bitrate = 15'000'000,
                                        .threads = threads});
    if (!encoder) {
        state.SkipWithError(encoder.error().c_str());
        return;
    }
    DesktopScene scene(kWidth, kHeight, kFps);
    std::vector<Picture> pictures(kFps);
    for (int i = 0; i < kFps; ++i) {
        scene.render(static_cast<std::uint32_t>(i + 1), pictures[i]);
    }
    kestrum::tools::testing::TestDecoder decoder;
    if (auto key = encoder->encode(pictures[0], 0); key) {
        (void)decoder.decode(key->data);
    }
    std::size_t bytes = 0;
    std::int64_t encoded = 0;
    double psnr = 0;
    std::int64_t measured = 0;
    for (auto _ : state) {
        std::chrono::steady_clock::duration spent{};
        for (const Picture& picture : pictures) {
            const auto started = std::chrono::steady_clock::now();
            auto frame = encoder->encode(picture, 0);
            spent += std::chrono::steady_clock::now() - started;
            if (!frame) {
                state.SkipWithError(frame.error().c_str());
                return;
            }
            bytes += frame->data.size();
            ++encoded;
            if (auto decoded = decoder.decode(frame->data)) {
                psnr += luma_psnr(picture, *decoded);
                ++measured;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    state.counters["per_picture"] = benchmark::Counter(
        static_cast<double>(encoded), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["Mbit_s"] =
        static_cast<double>(bytes) * 8 * kFps / static_cast<double>(encoded) / 1e6;
    state.counters["psnr_db"] = measured == 0 ? 0 : psnr / static_cast<double>(measured);
}
BENCHMARK(BM_Encode)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

// With KESTRUM_WRITE_STREAM=FILE, also writes ten seconds of the desktop source as the host
// sends it at 1920x1080@60 and 16 Mbit/s (one key frame, Annex B), for comparing a decoder
// against the viewer on the same stream.
int main(int argc, char** argv) {
    if (const char* path = std::getenv("KESTRUM_WRITE_STREAM")) {
        auto encoder = H264Encoder::create(
            {.width = kWidth, .height = kHeight, .fps = kFps, .bitrate = 16'000'000, .threads = 4});
        std::FILE* out = std::fopen(path, "wb");
        if (!encoder || out == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", path);
            return 1;
        }
        DesktopScene scene(kWidth, kHeight, kFps);
        Picture picture;
        for (std::uint32_t frame = 1; frame <= 10 * kFps; ++frame) {
            scene.render(frame, picture);
            auto encoded = encoder->encode(picture, frame);
            if (encoded) {
                std::fwrite(encoded->data.data(), 1, encoded->data.size(), out);
            }
        }
        std::fclose(out);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
