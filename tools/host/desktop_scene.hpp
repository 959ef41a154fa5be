#pragma once

#include <cstdint>

#include "picture.hpp"
#include "test_pattern.hpp"

namespace kestrum::tools {

// A synthetic desktop in use, for demos and measurements that need the bitrates of real
// content: a wallpaper, an editor window whose text scrolls, a window that glides across the
// screen, and a video region of moving shapes with grain. Motion is set in pixels per second,
// so a picture depends only on its frame number and the frame rate.
class DesktopScene {
  public:
    DesktopScene(int width, int height, int fps);

    void render(std::uint32_t frame_number, Picture& picture) const;

    // The pointer wanders over the editor; the point is where its tip is at that frame.
    Point cursor_position(std::uint32_t frame_number) const;

    int width() const { return width_; }
    int height() const { return height_; }

    struct Box {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    // Where the gliding window is at that frame number.
    Box moving_window(std::uint32_t frame_number) const;

  private:
    void draw_editor(std::uint32_t frame_number, Picture& picture) const;
    void draw_video(std::uint32_t frame_number, Picture& picture) const;

    int width_;
    int height_;
    int fps_;
    Picture wallpaper_;
    Box editor_;      // the editor's text area
    Picture page_;    // the editor's text, twice the area's height so that it can wrap
    Picture window_;  // the gliding window's contents, drawn once
    Box video_;
};

}  // namespace kestrum::tools
