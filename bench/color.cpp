// NV12 (and I420) to BGRA at 1920x1088 (a 1080p stream's coded size): this converter, packed
// and on padded planes, against the per-pixel reference, libyuv and libswscale.

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <random>

#include "codec/color.hpp"
#include "codec/color_reference.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

// Both dimensions are even, so 4:2:0 chroma halves exactly: 960 by 544 samples each of Cb and Cr.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1088;
// 2,088,960 pixels. With one luma byte per pixel this is also the offset of the chroma in the
// packed picture, and four times it is the size of a BGRA output.
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;

// Built on the first call and then shared. The fixed seed gives the same bytes on every run, so
// the converters work on identical input.
const std::vector<std::uint8_t>& picture() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::mt19937 rng(42);
        // The distribution draws int because the standard does not define it for byte-sized types;
        // the range 0 to 255 makes the later cast lossless.
        std::uniform_int_distribution<int> byte(0, 255);
        // Three bytes for every two pixels: 2,088,960 of luma, then 1,044,480 of interleaved Cb
        // and Cr.
        std::vector<std::uint8_t> b(kPixels + kPixels / 2);
        for (auto& v : b) {
            v = static_cast<std::uint8_t>(byte(rng));
        }
        return b;
    }();
    return bytes;
}

// Counts pixels as items, so the rate reads as pixels per second. Called after the timing loop,
// when the iteration count is final.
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
    // Packed rows: 960 chroma pairs take 1920 bytes, so both strides equal the width.
    const kestrum::codec::Nv12Planes planes{in.data(), kWidth, in.data() + kPixels, kWidth};
    for (auto _ : state) {
        kestrum::codec::convert_to_bgra(planes, kWidth, kHeight, out.data());
        benchmark::DoNotOptimize(out.data());
        // Nothing reads the buffer back, so the escaped pointer and this barrier together keep the
        // compiler from dropping the writes.
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_ConvertNv12Planes);

// The planes as the decoders hand them out: rows padded to a stride (here 64 bytes past the
// width), chroma interleaved (libavcodec's NV12 frames) or in two planes (openh264's I420).
struct PaddedPicture {
    static constexpr std::size_t kLumaStride = kWidth + 64;
    // Stride of one separate chroma plane, 992 bytes. Interleaved rows use twice that, 1984, which
    // equals the luma stride.
    static constexpr std::size_t kChromaStride = kWidth / 2 + 32;
    std::vector<std::uint8_t> luma, chroma, cb, cr;

    // Fills both chroma forms from the same packed picture, so the NV12 and I420 runs convert the
    // same samples. The padding at the end of each row stays zero from the vectors' construction.
    PaddedPicture()
        : luma(kLumaStride * kHeight),
          chroma(2 * kChromaStride * kHeight / 2),
          cb(kChromaStride * kHeight / 2),
          cr(kChromaStride * kHeight / 2) {
        const auto& in = picture();
        for (std::size_t y = 0; y < kHeight; ++y) {
            // Copied row by row because the strides differ: row 1 moves from offset 1920 to offset
            // 1984.
            std::copy_n(in.data() + y * kWidth, kWidth, luma.data() + y * kLumaStride);
        }
        for (std::size_t y = 0; y < kHeight / 2; ++y) {
            const std::uint8_t* pairs = in.data() + kPixels + y * kWidth;
            std::copy_n(pairs, kWidth, chroma.data() + y * 2 * kChromaStride);
            for (std::size_t c = 0; c < kWidth / 2; ++c) {
                // Splits the pairs: c = 1 takes byte 2 as Cb and byte 3 as Cr.
                cb[y * kChromaStride + c] = pairs[2 * c];
                cr[y * kChromaStride + c] = pairs[2 * c + 1];
            }
        }
    }
};

// Static, so the plane pointers the benchmarks take from it outlive their loops.
const PaddedPicture& padded() {
    static const PaddedPicture planes;
    return planes;
}

void BM_ConvertNv12StridedPlanes(benchmark::State& state) {
    std::vector<std::uint8_t> out(kPixels * 4);
    const auto& in = padded();
    const kestrum::codec::Nv12Planes planes{in.luma.data(), in.kLumaStride, in.chroma.data(),
                                            2 * in.kChromaStride};
    for (auto _ : state) {
        kestrum::codec::convert_to_bgra(planes, kWidth, kHeight, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_ConvertNv12StridedPlanes);

void BM_ConvertI420StridedPlanes(benchmark::State& state) {
    std::vector<std::uint8_t> out(kPixels * 4);
    const auto& in = padded();
    const kestrum::codec::I420Planes planes{in.luma.data(),   in.kLumaStride, in.cb.data(),
                                            in.kChromaStride, in.cr.data(),   in.kChromaStride};
    for (auto _ : state) {
        kestrum::codec::convert_to_bgra(planes, kWidth, kHeight, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_ConvertI420StridedPlanes);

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
        // The destination stride is in bytes, 7680 for a row of 1920 pixels.
        libyuv::NV12ToARGB(in.data(), kWidth, in.data() + kPixels, kWidth, out.data(), kWidth * 4,
                           kWidth, kHeight);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_LibyuvNv12ToArgb);

void BM_LibyuvI420ToArgb(benchmark::State& state) {
    std::vector<std::uint8_t> out(kPixels * 4);
    const auto& in = padded();
    const int chroma_stride = static_cast<int>(in.kChromaStride);
    for (auto _ : state) {
        libyuv::I420ToARGB(in.luma.data(), static_cast<int>(in.kLumaStride), in.cb.data(),
                           chroma_stride, in.cr.data(), chroma_stride, out.data(), kWidth * 4,
                           kWidth, kHeight);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_LibyuvI420ToArgb);

void BM_SwscaleNv12ToBgra(benchmark::State& state) {
    // Equal source and destination sizes leave just the format conversion, and SWS_POINT asks for
    // nearest-neighbour sampling. The context is made once, outside the timed loop.
    SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth, kHeight,
                                         AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (context == nullptr) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    std::vector<std::uint8_t> out(kPixels * 4);
    const auto& in = picture();
    // libswscale takes arrays of plane pointers and strides; NV12 fills two entries and packed
    // BGRA one, the rest being null or zero.
    const std::uint8_t* src[] = {in.data(), in.data() + kPixels, nullptr, nullptr};
    const int src_stride[] = {static_cast<int>(kWidth), static_cast<int>(kWidth), 0, 0};
    std::uint8_t* dst[] = {out.data(), nullptr, nullptr, nullptr};
    const int dst_stride[] = {static_cast<int>(kWidth * 4), 0, 0, 0};
    for (auto _ : state) {
        // Row 0 and kHeight pass the whole picture as a single slice.
        sws_scale(context, src, src_stride, 0, kHeight, dst, dst_stride);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The context is a raw pointer owned here, so it is released by hand once the loop ends.
    sws_freeContext(context);
    report(state);
}
BENCHMARK(BM_SwscaleNv12ToBgra);

}  // namespace

BENCHMARK_MAIN();
