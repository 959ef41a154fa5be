#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cursor_image.hpp"
#include "desktop_scene.hpp"
#include "picture.hpp"
#include "test_pattern.hpp"

namespace kestrum::tools {

using CaptureMoment = std::chrono::steady_clock::time_point;

struct CursorState {
    int x = 0;
    int y = 0;
    bool visible = true;
};

// Where the pictures, the cursor and the viewer's input go. One source serves one session at a
// time. The picture and the cursor (capture, cursor, take_cursor_image) are asked for on one
// thread and the input given on another, so the two halves share no state unguarded.
class VideoSource {
  public:
    virtual ~VideoSource() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    // Fills `picture` with the next picture and gives the moment it shows, which is what the
    // frame is stamped with; nothing when no picture could be taken.
    virtual std::optional<CaptureMoment> capture(Picture& picture) = 0;
    virtual CursorState cursor() const = 0;
    // The cursor's image, when it changed since the last call (always at the first call).
    virtual std::optional<CursorImage> take_cursor_image() = 0;
    // Why no picture will come any more (the display went away), once that is so; asked on
    // the capture thread after a capture gave nothing.
    virtual std::optional<std::string> gone() const { return std::nullopt; }

    // The viewer's input: a position over the picture, 0 to 65535 edge to edge.
    virtual void pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons,
                         std::int16_t wheel) {}
    virtual void key(std::uint16_t scan, std::uint8_t flags) {}
    // Releases every key and button the viewer left pressed; the session has ended.
    virtual void release_all() {}
};

// A picture drawn frame by frame by `Scene` (render, cursor_position), with the arrow cursor
// travelling along the scene's path.
template <typename Scene>
class SceneSource : public VideoSource {
  public:
    template <typename... SceneArguments>
    explicit SceneSource(SceneArguments... arguments) : scene_(arguments...) {}

    int width() const override { return scene_.width(); }
    int height() const override { return scene_.height(); }
    // A drawn picture stands for what an application has just put on the screen: it shows
    // once it is drawn.
    std::optional<CaptureMoment> capture(Picture& picture) override {
        scene_.render(++frame_number_, picture);
        return std::chrono::steady_clock::now();
    }
    CursorState cursor() const override {
        const Point at = scene_.cursor_position(frame_number_);
        return {at.x, at.y, true};
    }
    std::optional<CursorImage> take_cursor_image() override {
        if (image_sent_) {
            return std::nullopt;
        }
        image_sent_ = true;
        return arrow_cursor();
    }

  private:
    Scene scene_;
    std::uint32_t frame_number_ = 0;
    bool image_sent_ = false;
};

// The test picture: colour bars, a moving block and a frame counter.
class SyntheticSource : public SceneSource<TestPattern> {
  public:
    SyntheticSource(int width, int height) : SceneSource(width, height) {}
};

// A desktop in use: scrolling text, a gliding window and a video region, for realistic
// bitrates at any size and rate.
class DesktopSource : public SceneSource<DesktopScene> {
  public:
    DesktopSource(int width, int height, int fps) : SceneSource(width, height, fps) {}
};

// The X display named by `display_name` (by DISPLAY when none), its cursor, and input
// injected into it; nothing when the display cannot be opened or this build has no X support.
std::unique_ptr<VideoSource> make_x11_source(const char* display_name = nullptr);

}  // namespace kestrum::tools
