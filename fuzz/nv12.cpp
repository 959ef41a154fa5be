// NV12 to BGRA with the picture size taken from the input.
//
// Input: width and height (one byte each, modulo 48), a padding byte, then picture bytes.
// Unless the padding byte is odd the picture bytes are repeated to exactly the planes' size
// plus padding / 2 bytes, so that most inputs are converted rather than refused. Even sizes
// also have their rows sampled to 1 + padding % 97 columns and to half the width, from
// interleaved and from separate chroma planes.

#include <algorithm>

#include "codec/color.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::codec;
    using kestrum::fuzz::check;
    kestrum::fuzz::Source source(data, size);
    const std::uint32_t width = source.u8() % 48;
    const std::uint32_t height = source.u8() % 48;
    const std::uint8_t padding = source.u8();
    const auto rest = source.rest();

    const std::size_t n = std::size_t{width} * height;
    const std::size_t planes = n + n / 2;
    std::vector<std::uint8_t> picture(rest.begin(), rest.end());
    if (padding % 2 == 0 && !rest.empty()) {
        picture.resize(planes + padding / 2);
        for (std::size_t i = rest.size(); i < picture.size(); ++i) {
            picture[i] = rest[i % rest.size()];
        }
    }

    auto bgra = nv12_to_bgra(picture, width, height);
    const bool convertible = width >= 2 && height >= 2 && picture.size() >= planes;
    check(bgra.has_value() == convertible, "refused exactly when the planes are not there");
    if (!bgra) {
        return 0;
    }
    check(bgra->size() == n * 4, "four bytes a pixel");
    for (std::size_t i = 3; i < bgra->size(); i += 4) {
        check((*bgra)[i] == 255, "opaque");
    }
    if (width % 2 == 0 && height % 2 == 0) {
        // Even sizes: the packed layout is the strided one with stride = width.
        std::vector<std::uint8_t> strided(n * 4);
        convert_to_bgra(Nv12Planes{picture.data(), width, picture.data() + n, width}, width, height,
                        strided.data());
        check(strided == *bgra, "packed and strided conversions agree");

        // Rows sampled to another width: the converted picture at the sampled columns, read
        // from planes in allocations of their own so that a read past either one is caught.
        const std::vector<std::uint8_t> luma(picture.begin(), picture.begin() + n);
        const std::vector<std::uint8_t> chroma(picture.begin() + n, picture.begin() + planes);
        const Nv12Planes own{luma.data(), width, chroma.data(), width};
        // The same chroma as separate Cb and Cr planes.
        std::vector<std::uint8_t> cb(n / 4);
        std::vector<std::uint8_t> cr(n / 4);
        for (std::size_t i = 0; i < n / 4; ++i) {
            cb[i] = chroma[2 * i];
            cr[i] = chroma[2 * i + 1];
        }
        const I420Planes own_planar{luma.data(), width, cb.data(), width / 2, cr.data(), width / 2};
        for (const std::uint32_t out_width : {1u + padding % 97u, width / 2}) {
            const ColumnSampling sampling(width, out_width);
            std::vector<std::uint8_t> row(std::size_t{out_width} * 4);
            std::vector<std::uint8_t> planar_row(row.size());
            for (std::uint32_t y = 0; y < height; ++y) {
                convert_sampled_row(own, y, sampling, row.data());
                convert_sampled_row(own_planar, y, sampling, planar_row.data());
                check(planar_row == row, "separate chroma planes sample as interleaved chroma");
                for (std::uint32_t k = 0; k < out_width; ++k) {
                    const std::size_t x = sampling.columns()[k];
                    check(std::equal(row.begin() + k * 4, row.begin() + k * 4 + 4,
                                     strided.begin() + (y * std::size_t{width} + x) * 4),
                          "a sampled row is the picture at the sampled columns");
                }
            }
        }
    }
    return 0;
}

namespace kestrum::fuzz {

std::vector<Input> seeds() {
    Input gradient{16, 8, 0};
    for (int i = 0; i < 64; ++i) {
        gradient.push_back(static_cast<std::uint8_t>(i * 4));
    }
    return {gradient, Input{7, 5, 4, 16, 235, 128, 240}, Input{2, 2, 1, 0, 255, 0, 255, 0, 255},
            Input{47, 47, 0, 0x80}};
}

}  // namespace kestrum::fuzz
