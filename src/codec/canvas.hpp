#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/picture.hpp"

namespace kestrum::codec {

struct Rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Rect&) const = default;
};

// The aspect-preserving, centred fit of a source into a target. Shared by the presenter and
// the input capture, which maps pointer positions back through it.
Rect fit_rect(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width,
              std::uint32_t target_height);

// The remote cursor, borrowed for one composition. Pixels are BGRA, rows top to bottom.
// Position and hot spot are in picture pixels and come from the host unchecked.
struct CursorOverlay {
    ByteView pixels;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Background of the picture area: RGB(18, 17, 14) as blue, green, red, alpha bytes.
inline constexpr std::uint8_t kBackgroundBgra[4] = {14, 17, 18, 255};

// Memory a canvas is composed into: `height` rows of `width` BGRA pixels, row y starting at byte
// y * stride of `bytes`. Rows may lie further apart than width * 4 bytes (a mapped texture's
// rows do); the bytes between one row's end and the next row are never touched.
struct CanvasTarget {
    std::span<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;  // bytes from the start of one row to the next

    // Rows packed without gaps.
    static CanvasTarget packed(std::span<std::uint8_t> bytes, std::uint32_t width,
                               std::uint32_t height);
    // Rows `stride` bytes apart from `first_row` on, as a mapped texture or a locked surface
    // hands them out: the memory ends with the last row's pixels. A stride narrower than a row
    // does not fit().
    static CanvasTarget strided(std::uint8_t* first_row, std::uint32_t width, std::uint32_t height,
                                std::size_t stride);

    // The rows lie at least a row's pixels apart and all of them lie inside `bytes`.
    bool fits() const;
    std::uint8_t* row(std::uint32_t y) const { return bytes.data() + y * stride; }
    // Rows [first, first + count) as a target of their own; both are clamped to the height.
    CanvasTarget rows(std::uint32_t first, std::uint32_t count) const;
};

// Fills every row of the target with the background colour (a target that does not fit is
// left alone).
void fill_background(CanvasTarget target);

// Builds the whole canvas (target.width * target.height BGRA pixels): background, the picture
// scaled nearest-neighbour into fit_rect and centred (an Nv12 or I420 picture converted as it
// is scaled, only the pixels shown), then the cursor on top. An incomplete picture leaves the
// background plain; the cursor is drawn either way. A target that does not fit is left alone.
void compose_canvas(CanvasTarget target, PictureView picture,
                    const std::optional<CursorOverlay>& cursor);

// The same into rows packed without gaps; `canvas` is resized to fit and may be reused between
// calls.
void compose_canvas(std::vector<std::uint8_t>& canvas, std::uint32_t canvas_width,
                    std::uint32_t canvas_height, PictureView picture,
                    const std::optional<CursorOverlay>& cursor);

// The same into memory that already holds canvas_width * canvas_height packed pixels (a locked
// texture, say); too small a span is left alone.
void compose_canvas(std::span<std::uint8_t> canvas, std::uint32_t canvas_width,
                    std::uint32_t canvas_height, PictureView picture,
                    const std::optional<CursorOverlay>& cursor);

std::vector<std::uint8_t> compose_canvas(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                         PictureView picture,
                                         const std::optional<CursorOverlay>& cursor);

// Blends the cursor onto a canvas on which a picture of picture_width x picture_height was
// drawn into `picture_rect`, scaled by the same factor and clipped to the canvas.
void draw_cursor(CanvasTarget canvas, Rect picture_rect, std::uint32_t picture_width,
                 std::uint32_t picture_height, const CursorOverlay& cursor);

}  // namespace kestrum::codec
