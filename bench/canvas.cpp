// Canvas composition of a 1080p picture (BGRA, and NV12 and I420 as the decoders keep it) into
// typical window sizes, against a plain copy of a canvas of the same size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "codec/canvas.hpp"
#include "codec/picture.hpp"

namespace {

constexpr std::uint32_t kPictureWidth = 1920;
constexpr std::uint32_t kPictureHeight = 1080;

const std::vector<std::uint8_t>& picture() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(std::size_t{kPictureWidth} * kPictureHeight * 4);
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        }
        return b;
    }();
    return bytes;
}

const std::vector<std::uint8_t>& cursor_pixels() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(32 * 32 * 4);
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<std::uint8_t>(i % 4 == 3 ? (i / 4) % 3 * 127 : i);
        }
        return b;
    }();
    return bytes;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * state.range(0) * state.range(1) * 4));
}

// As the presenter calls it: a new canvas per picture.
void BM_ComposeCanvas(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const kestrum::codec::PictureView view{picture(), kPictureWidth, kPictureHeight};
    for (auto _ : state) {
        auto canvas = kestrum::codec::compose_canvas(width, height, view, std::nullopt);
        benchmark::DoNotOptimize(canvas.data());
    }
    set_bytes(state);
}

// Composes `view` again and again into one canvas, as a window does, the cursor drawn.
void compose_into_reused_canvas(benchmark::State& state, const kestrum::codec::PictureView& view) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const kestrum::codec::CursorOverlay cursor{cursor_pixels(), 700, 400, 3, 3, 32, 32};
    std::vector<std::uint8_t> canvas;
    for (auto _ : state) {
        kestrum::codec::compose_canvas(canvas, width, height, view, cursor);
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void BM_ComposeCanvasReused(benchmark::State& state) {
    compose_into_reused_canvas(
        state, kestrum::codec::PictureView{picture(), kPictureWidth, kPictureHeight});
}

// The decoder's picture as it is kept: NV12 planes of the same size (luma and chroma bytes
// of the BGRA picture's pattern), converted only where and as large as it is shown.
const std::vector<std::uint8_t>& nv12_picture() {
    static const std::vector<std::uint8_t> bytes(
        picture().begin(),
        picture().begin() + static_cast<std::ptrdiff_t>(kestrum::codec::picture_bytes(
                                kestrum::codec::PixelLayout::Nv12, kPictureWidth, kPictureHeight)));
    return bytes;
}

void BM_ComposeCanvasNv12(benchmark::State& state) {
    compose_into_reused_canvas(
        state, kestrum::codec::PictureView{nv12_picture(), kPictureWidth, kPictureHeight,
                                           kestrum::codec::PixelLayout::Nv12});
}

// The Linux decoder's picture: the same samples lent as three planes with padded rows
// (libavcodec's I420 frames).
struct LentI420 {
    static constexpr std::size_t kLumaStride = kPictureWidth + 64;
    static constexpr std::size_t kChromaStride = kPictureWidth / 2 + 32;
    std::vector<std::uint8_t> luma, cb, cr;

    LentI420()
        : luma(kLumaStride * kPictureHeight),
          cb(kChromaStride * kPictureHeight / 2),
          cr(kChromaStride * kPictureHeight / 2) {
        const std::uint8_t* nv12 = nv12_picture().data();
        for (std::size_t y = 0; y < kPictureHeight; ++y) {
            std::memcpy(luma.data() + y * kLumaStride, nv12 + y * kPictureWidth, kPictureWidth);
        }
        const std::uint8_t* chroma = nv12 + std::size_t{kPictureWidth} * kPictureHeight;
        for (std::size_t row = 0; row < kPictureHeight / 2; ++row) {
            for (std::size_t k = 0; k < kPictureWidth / 2; ++k) {
                cb[row * kChromaStride + k] = chroma[row * kPictureWidth + 2 * k];
                cr[row * kChromaStride + k] = chroma[row * kPictureWidth + 2 * k + 1];
            }
        }
    }

    kestrum::codec::PictureView view() const {
        return {{},
                kPictureWidth,
                kPictureHeight,
                kestrum::codec::PixelLayout::I420,
                {luma.data(), kLumaStride, cb.data(), kChromaStride, cr.data(), kChromaStride}};
    }
};

void BM_ComposeCanvasI420(benchmark::State& state) {
    static const LentI420 picture;
    compose_into_reused_canvas(state, picture.view());
}

// As in a viewer, where the decoder wrote the picture and then went on with other work: each
// composition takes the next of a ring of pictures larger than the last-level cache, into
// page-aligned memory as a window surface is. 1920x1080 shows the picture at its own size.
void BM_ComposeCanvasI420Cold(benchmark::State& state) {
    static const std::vector<LentI420> ring(16);
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    constexpr std::size_t kPage = 4096;
    const std::size_t bytes = std::size_t{width} * height * 4;
    std::vector<std::uint8_t> memory(bytes + kPage);
    const std::span<std::uint8_t> canvas(
        memory.data() + (kPage - reinterpret_cast<std::uintptr_t>(memory.data()) % kPage), bytes);
    std::size_t next = 0;
    for (auto _ : state) {
        kestrum::codec::compose_canvas(canvas, width, height, ring[next].view(), std::nullopt);
        next = (next + 1) % ring.size();
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

// The floor: copying a finished canvas of the same size.
void BM_CanvasMemcpy(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
    std::vector<std::uint8_t> source(picture().begin(), picture().begin() + bytes);
    std::vector<std::uint8_t> canvas(bytes);
    for (auto _ : state) {
        std::memcpy(canvas.data(), source.data(), bytes);
        benchmark::DoNotOptimize(canvas.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

// The floor beside BM_ComposeCanvasI420Cold: each copy takes the next of a ring of finished
// canvases larger than the last-level cache, into one page-aligned canvas.
void BM_CanvasMemcpyCold(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
    static constexpr std::size_t kRingBytes = 96u << 20;
    const std::size_t count = std::max<std::size_t>(2, kRingBytes / bytes);
    std::vector<std::vector<std::uint8_t>> ring(count);
    for (auto& source : ring) {
        source.assign(picture().begin(), picture().begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    constexpr std::size_t kPage = 4096;
    std::vector<std::uint8_t> memory(bytes + kPage);
    std::uint8_t* canvas =
        memory.data() + (kPage - reinterpret_cast<std::uintptr_t>(memory.data()) % kPage);
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(canvas, ring[next].data(), bytes);
        next = (next + 1) % ring.size();
        benchmark::DoNotOptimize(canvas);
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

// Another floor: reading the picture rows a composition samples (every row whose index some
// canvas row maps to) and writing them out once.
void BM_SampledRowsMemcpy(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const kestrum::codec::Rect rect =
        kestrum::codec::fit_rect(kPictureWidth, kPictureHeight, width, height);
    const std::size_t row_bytes = std::size_t{kPictureWidth} * 4;
    std::vector<std::uint8_t> out(std::size_t{rect.height} * row_bytes);
    for (auto _ : state) {
        for (std::uint32_t j = 0; j < rect.height; ++j) {
            const std::size_t sy = std::size_t{kPictureHeight} * j / rect.height;
            std::memcpy(out.data() + j * row_bytes, picture().data() + sy * row_bytes, row_bytes);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

#define CANVAS_SIZES Args({944, 565})->Args({1920, 1044})
BENCHMARK(BM_ComposeCanvas)->CANVAS_SIZES;
BENCHMARK(BM_ComposeCanvasReused)->CANVAS_SIZES;
BENCHMARK(BM_ComposeCanvasNv12)->CANVAS_SIZES->Args({1920, 1080});
BENCHMARK(BM_ComposeCanvasI420)->CANVAS_SIZES->Args({1920, 1080});
BENCHMARK(BM_ComposeCanvasI420Cold)->CANVAS_SIZES->Args({1920, 1080});
BENCHMARK(BM_CanvasMemcpy)->CANVAS_SIZES->Args({1920, 1080});
BENCHMARK(BM_CanvasMemcpyCold)->CANVAS_SIZES->Args({1920, 1080});
BENCHMARK(BM_SampledRowsMemcpy)->CANVAS_SIZES;

}  // namespace

BENCHMARK_MAIN();
