// The render tick's decisions, free of any window system: whether the frame slot holds a
// picture not yet presented, the cursor to draw over it, and the window title afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/canvas.hpp"
#include "protocol/buf.hpp"
#include "viewer/input.hpp"
#include "viewer/shared.hpp"

namespace kestrum::viewer {

// What the render tick takes out of the frame slot: the slot's record as it was.
using PictureCopy = FrameSlot;

// The slot holds a picture: pixels, or a lent picture's planes.
bool holds_picture(const FrameSlot& slot);

// A copy of the slot's picture when it holds one whose serial differs from
// `last_presented_serial`, which then takes that serial: a picture whose presentation fails is
// not tried again. Nothing (and the serial unchanged) for an empty slot or an unchanged one.
std::optional<PictureCopy> take_new_picture(Guarded<FrameSlot>& slot,
                                            std::uint64_t& last_presented_serial);
// The same into `copy`, but the picture's memory moves instead of being copied: `copy` takes the
// slot's pixels and leaves its previous ones in the slot, where the pump's next store_picture
// picks them up for the decoder to fill again. The slot's size and serial stay as they were.
// False (and `copy` untouched) when there is no new picture.
bool take_new_picture(Guarded<FrameSlot>& slot, std::uint64_t& last_presented_serial,
                      PictureCopy& copy);

// The cursor to draw, borrowing the copy's pixels: only a known shape that the host marks
// visible.
std::optional<codec::CursorOverlay> cursor_overlay(const PictureCopy& picture);
// The copy's picture, borrowed.
codec::PictureView picture_view(const PictureCopy& picture);
std::optional<codec::CursorOverlay> cursor_overlay(const std::optional<CursorImage>& shape,
                                                   const CursorState& cursor);

// The client area with each side at least 2: the size of the whole window canvas.
AreaSize client_area(std::int64_t client_width, std::int64_t client_height);

// The whole client area for one picture (`client` as client_area gives it): the picture area
// composed as the presenter composes it (fitted picture and cursor on the background), then the
// band of `band_height` below in the background (none in full screen). `canvas` is resized to fit
// and may be reused between calls.
void compose_window_canvas(std::vector<std::uint8_t>& canvas, AreaSize client,
                           std::uint32_t band_height, codec::PictureView picture,
                           const std::optional<codec::CursorOverlay>& cursor);
// The same into memory that already holds the client area's pixels, rows packed without gaps.
void compose_window_canvas(std::span<std::uint8_t> canvas, AreaSize client,
                           std::uint32_t band_height, codec::PictureView picture,
                           const std::optional<codec::CursorOverlay>& cursor);
// The same into a target as large as the client area whose rows may lie further apart (a
// mapped texture's); the bytes between rows are left alone.
void compose_window_canvas(codec::CanvasTarget canvas, std::uint32_t band_height,
                           codec::PictureView picture,
                           const std::optional<codec::CursorOverlay>& cursor);

// The window title until the first picture is presented.
inline constexpr std::string_view kInitialWindowTitleText = "Kestrum";

// "<text>   <fps> fps   <kbps> kbps   <ms> ms" while the session runs; the text alone once it
// has ended, since the last period's figures would read as a session still going.
std::string window_title(const SharedStatus& status);
// The same, formatted under the status lock.
std::string window_title(Guarded<SharedStatus>& status);

}  // namespace kestrum::viewer
