/*
 * Builds one BGRA canvas from a picture and an optional cursor. The compose_canvas overloads wrap
 * their memory in a CanvasTarget and end in one function, which checks fits(), asks fit_rect where
 * the picture goes, draws picture or plain background, and blends the cursor last. Picture rows
 * are sampled nearest-neighbour through a ColumnSampling kept per thread: Bgra rows are copied or
 * gathered here, Nv12 and I420 rows go through convert_sampled_row and convert_sampled_rows. The
 * cursor must come last because it mixes with the pixels already in the canvas.
 */
#include "codec/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrum::codec {
namespace {

// 128-bit signed arithmetic for products and sums that could overflow 64 bits; __extension__ keeps
// pedantic builds from warning about the non-standard type.
__extension__ typedef __int128 Wide;

constexpr std::size_t kPixelBytes = 4;

// Keeps hostile cursor arithmetic inside a range where 64-bit sums cannot overflow; anything
// that far out is off the canvas anyway.
std::int64_t clamp_to_int64(Wide value) {
    // With the result within 2^62 either way, draw_cursor can form -ox and canvas_width - ox in 64
    // bits without overflow.
    constexpr Wide kLimit = Wide{1} << 62;
    return static_cast<std::int64_t>(std::clamp(value, -kLimit, kLimit));
}

void fill_pixels(std::uint8_t* dst, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::memcpy(dst + i * kPixelBytes, kBackgroundBgra, kPixelBytes);
    }
}

// Eight 4-byte pixels fill one 256-bit register.
constexpr std::uint32_t kGroup = 8;

// How many leading canvas columns, in groups of 8, take their sources from within 16
// consecutive picture pixels that lie inside the row: those can be gathered with two loads
// and two permutes. Scales down by up to about 2:1 qualify.
std::uint32_t vector_prefix(const std::uint32_t* column, std::uint32_t count,
                            std::uint32_t source_width) {
    // Only the first and last column of a group are compared, which relies on the columns never
    // decreasing. At 2:1 a group reads 0, 2, ... 14, a span of 14, and qualifies; a span of 16
    // does not. The second test keeps both 32-byte loads inside the row: in a 1920-pixel row a
    // base of 1904 still passes, 1912 does not. The count ends at the first group that fails, so
    // the result is a multiple of 8.
    std::uint32_t k = 0;
    for (; k + kGroup <= count; k += kGroup) {
        const std::uint32_t base = column[k];
        if (column[k + kGroup - 1] - base >= 2 * kGroup ||
            std::uint64_t{base} + 2 * kGroup > source_width) {
            break;
        }
    }
    return k;
}

void scale_columns_scalar(const std::uint8_t* source, const std::uint32_t* column,
                          std::uint32_t from, std::uint32_t count, std::uint8_t* out) {
    for (std::uint32_t k = from; k < count; ++k) {
        std::memcpy(out + k * kPixelBytes, source + column[k] * kPixelBytes, kPixelBytes);
    }
}

#if defined(__x86_64__)
// The count must be a multiple of 8 that vector_prefix approved, since each step loads 16 source
// pixels and stores 8. The permute looks only at the low three bits of an offset, so offset 10
// picks pixel 2 of both loads; the comparison with 7 then selects the high load, which holds
// source pixel base + 10.
__attribute__((target("avx2"))) void scale_columns_avx2(const std::uint8_t* source,
                                                        const std::uint32_t* column,
                                                        std::uint32_t count, std::uint8_t* out) {
    const __m256i seven = _mm256_set1_epi32(7);
    for (std::uint32_t k = 0; k < count; k += kGroup) {
        const std::uint32_t base = column[k];
        const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + k));
        const __m256i offset = _mm256_sub_epi32(index, _mm256_set1_epi32(static_cast<int>(base)));
        const auto* from = reinterpret_cast<const __m256i*>(source + base * kPixelBytes);
        const __m256i low = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(from), offset);
        const __m256i high = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(from + 1), offset);
        const __m256i pixels = _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi32(offset, seven));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * kPixelBytes), pixels);
    }
}
#endif

// One canvas row of picture pixels, out[k] = source[column[k]]; the first vector_columns
// columns qualify for the vector path.
void scale_row(const std::uint8_t* source, const std::uint32_t* column,
               std::uint32_t vector_columns, std::uint32_t count, std::uint8_t* out) {
    std::uint32_t done = 0;
#if defined(__x86_64__)
    // The processor is asked once; the AVX2 code is compiled for that target by its own attribute,
    // so it may run only behind this test.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        scale_columns_avx2(source, column, vector_columns, out);
        done = vector_columns;
    }
#endif
    // Finishes the columns after the vector prefix, or does the whole row when there was no vector
    // pass.
    scale_columns_scalar(source, column, done, count, out);
}

// A window composes picture after picture at one size, so the columns of the last size are
// kept (building them costs about 2 % of a small composition).
const ColumnSampling& sampling_for(std::uint32_t picture_width, std::uint32_t out_width) {
    // One per thread, so no lock is needed. The returned reference is good until the same thread
    // asks for another size, because emplace destroys the old sampling.
    thread_local std::optional<ColumnSampling> last;
    if (!last || last->picture_width() != picture_width || last->out_width() != out_width) {
        last.emplace(picture_width, out_width);
    }
    return *last;
}

// Nearest-neighbour scale of the picture into the visible part of `rect`, with the bars
// around it in the background colour. Every byte of the canvas's rows is written once.
void draw_picture(const CanvasTarget& canvas, const PictureView& picture, const Rect& rect) {
    const std::uint32_t canvas_width = canvas.width;
    const std::uint32_t canvas_height = canvas.height;
    const std::size_t row_bytes = std::size_t{canvas_width} * kPixelBytes;
    // The comparison comes first so that canvas_width - rect.x cannot wrap. A canvas of width 0
    // gets a rect of width 1 from fit_rect, and this turns it into 0 visible columns.
    const std::uint32_t visible_width =
        rect.x < canvas_width ? std::min(rect.width, canvas_width - rect.x) : 0;
    const std::uint32_t visible_height =
        rect.y < canvas_height ? std::min(rect.height, canvas_height - rect.y) : 0;
    // The three parts add up to exactly one row: for a canvas 100 wide with the picture at x 10
    // and 80 wide they are 40, 320 and 40 bytes.
    const std::size_t left_bytes = std::min<std::size_t>(rect.x, canvas_width) * kPixelBytes;
    const std::size_t picture_bytes = std::size_t{visible_width} * kPixelBytes;
    const std::size_t right_bytes = row_bytes - left_bytes - picture_bytes;

    std::vector<std::uint8_t> background(row_bytes);
    fill_pixels(background.data(), canvas_width);

    // The columns of the whole fitted width; only the visible ones are drawn.
    const ColumnSampling& sampling = sampling_for(picture.width, rect.width);
    const std::uint32_t* source_column = sampling.columns().data();
    const bool bgra = picture.layout == PixelLayout::Bgra;
    // A straight copy of the row needs both an identity column mapping and a picture that is not
    // cut off at the right.
    const bool unscaled_columns = sampling.unscaled() && visible_width == rect.width;
    const std::uint32_t vector_columns =
        bgra ? vector_prefix(source_column, visible_width, picture.width) : 0;
    const std::size_t source_row_bytes = std::size_t{picture.width} * kPixelBytes;
    // Nv12 and I420 rows are converted as they are sampled.
    const bool planar = picture.layout == PixelLayout::I420;
    const Nv12Planes nv12 =
        picture.layout == PixelLayout::Nv12 ? picture.nv12_planes() : Nv12Planes{};
    const auto convert_row = [&](std::uint64_t sy, std::uint8_t* out) {
        const auto row = static_cast<std::uint32_t>(sy);
        if (planar) {
            convert_sampled_row(picture.planes, row, sampling, out);
        } else {
            convert_sampled_row(nv12, row, sampling, out);
        }
    };
    const auto convert_row_pair = [&](std::uint64_t sy, std::uint64_t next_sy, std::uint8_t* out,
                                      std::uint8_t* next_out) {
        const auto first = static_cast<std::uint32_t>(sy);
        const auto second = static_cast<std::uint32_t>(next_sy);
        if (planar) {
            convert_sampled_rows(picture.planes, first, second, sampling, out, next_out);
        } else {
            convert_sampled_rows(nv12, first, second, sampling, out, next_out);
        }
    };
    // Converting rows sampled from an Nv12 picture goes through a whole row of the fit.
    std::vector<std::uint8_t> clipped_row;
    // The converters write rect.width pixels whatever is visible, so a clipped picture is
    // converted into this buffer and only its visible part copied. A non-empty buffer is also the
    // sign for that path in the loop below.
    if (!bgra && visible_width != rect.width) {
        clipped_row.resize(std::size_t{rect.width} * kPixelBytes);
    }

    // Rounds down, and stays below picture.height because y - rect.y is below rect.height. With
    // 1080 rows shown on 720, successive canvas rows take source rows 0, 1, 3, 4, 6, 7.
    const auto source_row = [&](std::uint32_t y) {
        return std::uint64_t{picture.height} * (y - rect.y) / rect.height;
    };
    // Also asked about y + 1, which may equal canvas_height; visible_height is already clipped to
    // the canvas, so the answer there is false and the row pair below never reaches past the last
    // row.
    const auto shows_picture = [&](std::uint32_t y) {
        return y >= rect.y && y - rect.y < visible_height;
    };
    const auto draw_bars = [&](std::uint8_t* row) {
        std::memcpy(row, background.data(), left_bytes);
        std::memcpy(row + left_bytes + picture_bytes, background.data(), right_bytes);
    };

    // No source row can have this value, since they are below a 32-bit height; the first picture
    // row is therefore always drawn and previous_out is set before it is read.
    std::uint64_t previous_sy = UINT64_MAX;
    const std::uint8_t* previous_out = nullptr;
    for (std::uint32_t y = 0; y < canvas_height; ++y) {
        std::uint8_t* row = canvas.row(y);
        if (!shows_picture(y)) {
            std::memcpy(row, background.data(), row_bytes);
            continue;
        }
        const std::uint64_t sy = source_row(y);
        std::uint8_t* out = row + left_bytes;
        draw_bars(row);
        // When scaling up, neighbouring canvas rows often show the same source row; the finished
        // pixels are copied instead of being sampled or converted again.
        if (sy == previous_sy) {
            std::memcpy(out, previous_out, picture_bytes);
        } else if (!bgra) {
            if (!clipped_row.empty()) {
                convert_row(sy, clipped_row.data());
                std::memcpy(out, clipped_row.data(), picture_bytes);
            } else if (const std::uint64_t next_sy = shows_picture(y + 1) ? source_row(y + 1) : sy;
                       next_sy != sy && next_sy / 2 == sy / 2) {
                // The next canvas row shows the other luma row over the same chroma row:
                // both are converted with one pass over the chroma.
                std::uint8_t* next_row = row + canvas.stride;
                // Taken for source rows 6 and 7, which share chroma row 3, but not for 7 and 9,
                // which use chroma rows 3 and 4. An equal next row is left to the copy above.
                convert_row_pair(sy, next_sy, out, next_row + left_bytes);
                draw_bars(next_row);
                // The second row is the one to remember, as a following canvas row may repeat it.
                // The extra increment skips the row just written, and continue avoids the
                // assignments at the loop's end, which would record the first row instead.
                previous_sy = next_sy;
                previous_out = next_row + left_bytes;
                ++y;
                continue;
            } else {
                convert_row(sy, out);
            }
        } else {
            // Bgra source rows are taken as packed, picture.width * 4 bytes apart.
            const std::uint8_t* source = picture.pixels.data() + sy * source_row_bytes;
            if (unscaled_columns) {
                std::memcpy(out, source, picture_bytes);
            } else {
                scale_row(source, source_column, vector_columns, visible_width, out);
            }
        }
        previous_sy = sy;
        previous_out = out;
    }
}

}  // namespace

CanvasTarget CanvasTarget::packed(std::span<std::uint8_t> bytes, std::uint32_t width,
                                  std::uint32_t height) {
    return CanvasTarget{bytes, width, height, std::size_t{width} * kPixelBytes};
}

CanvasTarget CanvasTarget::strided(std::uint8_t* first_row, std::uint32_t width,
                                   std::uint32_t height, std::size_t stride) {
    // Height 0 is handled apart because height - 1 would wrap. The last row counts only its
    // pixels: 3 rows of 100 pixels with a stride of 512 make 2 * 512 + 400 = 1424 bytes.
    const std::size_t bytes =
        height == 0 ? 0 : stride * (height - 1) + std::size_t{width} * kPixelBytes;
    return CanvasTarget{{first_row, bytes}, width, height, stride};
}

bool CanvasTarget::fits() const {
    // An empty target fits whatever its span and stride, so callers that touch row 0 must check
    // for zero sizes themselves.
    if (width == 0 || height == 0) {
        return true;
    }
    // The 128-bit products keep a huge stride or height from wrapping into a small number that
    // would pass.
    const Wide row_bytes = Wide{width} * kPixelBytes;
    return stride >= row_bytes && Wide{height - 1} * stride + row_bytes <= bytes.size();
}

CanvasTarget CanvasTarget::rows(std::uint32_t first, std::uint32_t count) const {
    first = std::min(first, height);
    count = std::min(count, height - first);
    // Starting at the height can point beyond the span, as the last row carries no padding: with
    // 1424 bytes, stride 512 and first 3, the offset 1536 is cut to 1424, which subspan accepts
    // and which leaves an empty target.
    const auto offset =
        static_cast<std::size_t>(std::min<Wide>(Wide{first} * stride, bytes.size()));
    return CanvasTarget{bytes.subspan(offset), width, count, stride};
}

void fill_background(CanvasTarget target) {
    if (!target.fits() || target.width == 0 || target.height == 0) {
        return;
    }
    const std::size_t row_bytes = std::size_t{target.width} * kPixelBytes;
    // The first row is built pixel by pixel and then serves as the source for copying whole rows.
    fill_pixels(target.row(0), target.width);
    for (std::uint32_t y = 1; y < target.height; ++y) {
        std::memcpy(target.row(y), target.row(0), row_bytes);
    }
}

Rect fit_rect(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width,
              std::uint32_t target_height) {
    // Both sides of the result are at least 1 here and below, so dividing by them is defined even
    // for an empty source or target.
    if (source_width == 0 || source_height == 0 || target_width == 0 || target_height == 0) {
        return Rect{0, 0, std::max(target_width, 1u), std::max(target_height, 1u)};
    }
    const float tw = static_cast<float>(target_width);
    const float th = static_cast<float>(target_height);
    // The smaller ratio wins, so neither side outgrows the target: 1920x1080 into 1280x1024 scales
    // by 2/3 to 1280x720 at (0, 152).
    const float scale =
        std::min(tw / static_cast<float>(source_width), th / static_cast<float>(source_height));
    // The lower bound keeps extreme shapes visible: 10000x1 into 100x100 would round to height 0
    // and becomes 1. The upper bound stops rounding from exceeding the target, which would wrap
    // the subtraction in the centring.
    const float w = std::clamp(std::round(static_cast<float>(source_width) * scale), 1.0f, tw);
    const float h = std::clamp(std::round(static_cast<float>(source_height) * scale), 1.0f, th);
    const auto width = static_cast<std::uint32_t>(w);
    const auto height = static_cast<std::uint32_t>(h);
    return Rect{(target_width - width) / 2, (target_height - height) / 2, width, height};
}

}  // namespace kestrum::codec

namespace kestrum::codec {

void draw_cursor(CanvasTarget canvas, Rect picture_rect, std::uint32_t picture_width,
                 std::uint32_t picture_height, const CursorOverlay& cursor) {
    const std::uint32_t canvas_width = canvas.width;
    const std::uint32_t canvas_height = canvas.height;
    const std::uint64_t cw = cursor.width;
    const std::uint64_t ch = cursor.height;
    // Besides having nothing to draw, a zero picture size would be a divisor below.
    if (cw == 0 || ch == 0 || picture_width == 0 || picture_height == 0 ||
        picture_rect.width == 0 || picture_rect.height == 0) {
        return;
    }
    // Dividing the byte count, rather than multiplying the area by 4, avoids overflow: the product
    // of two 32-bit sizes fits in 64 bits, four times it may not.
    if (cw * ch > cursor.pixels.size() / kPixelBytes) {
        return;
    }
    if (!canvas.fits()) {
        return;
    }
    // Scaled like the picture, rounded down: a 32-pixel cursor over a 1920-wide picture shown 1280
    // wide becomes 21 pixels. The minimum of 1 keeps a tiny cursor visible and dw usable as a
    // divisor.
    const std::uint64_t dw = std::max<std::uint64_t>(picture_rect.width * cw / picture_width, 1);
    const std::uint64_t dh = std::max<std::uint64_t>(picture_rect.height * ch / picture_height, 1);
    // The canvas position of the cursor's left edge, negative when it hangs over the left side. In
    // the same example, x 10 with hot spot 40 gives 1280 * -30 / 1920 = -20 for a picture at x 0.
    const std::int64_t ox = clamp_to_int64(Wide{picture_rect.x} +
                                           Wide{picture_rect.width} *
                                               (Wide{cursor.x} - cursor.hotspot_x) / picture_width);
    const std::int64_t oy = clamp_to_int64(
        Wide{picture_rect.y} +
        Wide{picture_rect.height} * (Wide{cursor.y} - cursor.hotspot_y) / picture_height);

    // Only the part of the scaled cursor that lands on the canvas is visited.
    const std::int64_t first_k = std::max<std::int64_t>(0, -ox);
    // With ox = -20 and dw = 21 the range is 20 to 21, a single column. The bounds keep ox + k
    // inside the canvas, so the additions below need no further checks.
    const std::int64_t end_k =
        std::min<std::int64_t>(static_cast<std::int64_t>(dw), std::int64_t{canvas_width} - ox);
    const std::int64_t first_j = std::max<std::int64_t>(0, -oy);
    const std::int64_t end_j =
        std::min<std::int64_t>(static_cast<std::int64_t>(dh), std::int64_t{canvas_height} - oy);
    if (first_k >= end_k || first_j >= end_j) {
        return;
    }
    // The mapping is the same for each row, so it is worked out once. Its size is at most the
    // canvas width, however large the scaled cursor is.
    std::vector<std::uint64_t> source_column(static_cast<std::size_t>(end_k - first_k));
    for (std::int64_t k = first_k; k < end_k; ++k) {
        source_column[k - first_k] = static_cast<std::uint64_t>(Wide{k} * cw / dw);
    }
    for (std::int64_t j = first_j; j < end_j; ++j) {
        const auto sy = static_cast<std::uint64_t>(Wide{j} * ch / dh);
        const std::uint8_t* source_row = cursor.pixels.data() + sy * cw * kPixelBytes;
        std::uint8_t* out_row = canvas.row(static_cast<std::uint32_t>(oy + j));
        for (std::int64_t k = first_k; k < end_k; ++k) {
            const std::uint8_t* src = source_row + source_column[k - first_k] * kPixelBytes;
            std::uint8_t* dst = out_row + static_cast<std::size_t>(ox + k) * kPixelBytes;
            const unsigned a = src[3];
            if (a == 0) {
                continue;
            }
            if (a == 255) {
                std::memcpy(dst, src, kPixelBytes);
                continue;
            }
            // Colour is not premultiplied, so source and canvas are weighted here: alpha 128 with
            // 200 over 100 gives (25600 + 12700) / 255 = 150. The shortcuts above give the same
            // colours for alpha 0 and 255.
            for (int c = 0; c < 3; ++c) {
                dst[c] = static_cast<std::uint8_t>((a * src[c] + (255 - a) * dst[c]) / 255);
            }
            dst[3] = 255;
        }
    }
}

void compose_canvas(CanvasTarget target, PictureView picture,
                    const std::optional<CursorOverlay>& cursor) {
    // draw_picture writes rows without checking bounds itself, so this test has to come first.
    if (!target.fits()) {
        return;
    }
    // Needed even when the picture is incomplete, because the cursor is still placed through the
    // same rectangle.
    const Rect rect = fit_rect(picture.width, picture.height, target.width, target.height);
    if (picture.complete()) {
        draw_picture(target, picture, rect);
    } else {
        fill_background(target);
    }
    if (cursor) {
        draw_cursor(target, rect, picture.width, picture.height, *cursor);
    }
}

void compose_canvas(std::vector<std::uint8_t>& canvas, std::uint32_t canvas_width,
                    std::uint32_t canvas_height, PictureView picture,
                    const std::optional<CursorOverlay>& cursor) {
    // Old contents need no clearing, as the picture or background pass overwrites each packed row
    // in full. A buffer reused at the same size is not reallocated.
    canvas.resize(std::size_t{canvas_width} * canvas_height * kPixelBytes);
    compose_canvas(CanvasTarget::packed(canvas, canvas_width, canvas_height), picture, cursor);
}

void compose_canvas(std::span<std::uint8_t> canvas, std::uint32_t canvas_width,
                    std::uint32_t canvas_height, PictureView picture,
                    const std::optional<CursorOverlay>& cursor) {
    compose_canvas(CanvasTarget::packed(canvas, canvas_width, canvas_height), picture, cursor);
}

std::vector<std::uint8_t> compose_canvas(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                         PictureView picture,
                                         const std::optional<CursorOverlay>& cursor) {
    std::vector<std::uint8_t> canvas;
    compose_canvas(canvas, canvas_width, canvas_height, picture, cursor);
    return canvas;
}

}  // namespace kestrum::codec
