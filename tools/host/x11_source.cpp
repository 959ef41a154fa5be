#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "colour_convert.hpp"
#include "event_log.hpp"
#include "scan_codes.hpp"
#include "video_source.hpp"

namespace kestrum::tools {

namespace {

// Xlib's default error handler ends the process; failed requests are noted instead and the
// caller looks at the note after a round trip. Errors come in on the capture thread and on the
// session's (input).
std::atomic<int> x_error_count = 0;
// Xlib ignores the returned value. The count never goes back down: callers save it before their
// requests and compare afterwards.
int note_x_error(Display*, XErrorEvent*) {
    ++x_error_count;
    return 0;
}

// A broken connection (the X server ended) would end the process in Xlib's own handlers. It
// is noted on the display's source instead; Xlib then lets every call on that display return
// at once, and the capture tells the session that the display is gone. Xlib keeps the display
// locked for the thread that met the break, expecting it to exit; the lock is given back here,
// or the other thread's next call (input, closing the display) would wait for ever.
int note_x_io_error(Display*) {
    return 0;
}
void note_display_lost(Display* display, void* lost) {
    static_cast<std::atomic<bool>*>(lost)->store(true);
    XUnlockDisplay(display);
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// A viewer's Pointer buttons byte: bit 0 left, bit 1 right, bit 2 middle.
constexpr struct {
    // A mask, not a bit index. X numbers the middle button 2 and the right one 3.
    std::uint8_t bit;
    unsigned x_button;
} kButtons[] = {{1, 1}, {2, 3}, {4, 2}};

class X11Source : public VideoSource {
  public:
    static std::unique_ptr<X11Source> open(const char* display_name) {
        // Pictures are taken on one thread and input injected from another, over one
        // connection. Recent Xlib does this by itself; asking again does no harm.
        static const bool threads = XInitThreads() != 0;
        if (!threads) {
            log_event("Xlib cannot be used from several threads");
            return nullptr;
        }
        std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name));
        if (!display) {
            log_event("cannot open the X display");
            return nullptr;
        }
        XSetErrorHandler(note_x_error);
        XSetIOErrorHandler(note_x_io_error);
        const int screen = DefaultScreen(display.get());
        if (DefaultDepth(display.get(), screen) != 24 &&
            DefaultDepth(display.get(), screen) != 32) {
            log_event("the X display must have a depth of 24 bits");
            return nullptr;
        }
        std::unique_ptr<X11Source> source(new X11Source(std::move(display), screen));
        XSetIOErrorExitHandler(source->display_.get(), note_display_lost, &source->display_lost_);
        return source;
    }

    ~X11Source() override {
        release_all();
        release_image();
    }

    int width() const override { return static_cast<int>(input_size_ >> 16); }
    int height() const override { return static_cast<int>(input_size_ & 0xFFFF); }

    std::optional<CaptureMoment> capture(Picture& picture) override {
        if (display_lost_) {
            return std::nullopt;
        }
        follow_screen_size();
        if (width_ < kLeastSide || height_ < kLeastSide) {
            return std::nullopt;
        }
        if (!image_ && !create_image()) {
            return std::nullopt;
        }
        // The cursor first: the picture's age starts with the request for the screen.
        refresh_cursor();
        // The server reads the screen as it takes the request: the picture shows this moment,
        // and copying it out and converting it count towards its age.
        const CaptureMoment moment = std::chrono::steady_clock::now();
        const int errors = x_error_count;
        if (shared_) {
            if (!XShmGetImage(display_.get(), root_, image_, 0, 0, AllPlanes)) {
                return std::nullopt;
            }
        } else {
            XImage* fresh =
                XGetImage(display_.get(), root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
            if (!fresh) {
                return std::nullopt;
            }
            XDestroyImage(image_);
            image_ = fresh;
        }
        if (display_lost_ || x_error_count != errors || image_->bits_per_pixel != 32) {
            return std::nullopt;
        }
        if (picture.width != width_ || picture.height != height_) {
            picture = Picture(width_, height_);
        }
        bgrx_to_i420(reinterpret_cast<const std::uint8_t*>(image_->data),
                     static_cast<std::size_t>(image_->bytes_per_line), picture);
        return moment;
    }

    CursorState cursor() const override { return cursor_; }

    std::optional<std::string> gone() const override {
        if (!display_lost_) {
            return std::nullopt;
        }
        return "the X display went away (its server ended or the connection broke)";
    }

    // Each capture looks at the cursor, so only the first call asks the server itself.
    std::optional<CursorImage> take_cursor_image() override {
        if (!image_seen_) {
            refresh_cursor();
        }
        return std::exchange(pending_image_, std::nullopt);
    }

    void pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons,
                 std::int16_t wheel) override {
        if (!has_xtest_ || display_lost_) {
            return;
        }
        Display* display = display_.get();
        // Over the picture the viewer sees now, which follows the screen's size.
        const std::uint32_t size = input_size_;
        const long width = size >> 16, height = size & 0xFFFF;
        const int px = static_cast<int>(static_cast<long>(x) * (width - 1) / 65535);
        const int py = static_cast<int>(static_cast<long>(y) * (height - 1) / 65535);
        XTestFakeMotionEvent(display, screen_, px, py, CurrentTime);
        for (const auto& button : kButtons) {
            const bool down = (buttons & button.bit) != 0;
            if (down != ((buttons_ & button.bit) != 0)) {
                XTestFakeButtonEvent(display, button.x_button, down, CurrentTime);
            }
        }
        buttons_ = buttons;
        // One wheel click per 120 units, up for positive values. Finer deltas add up until they
        // make a click, so that a high-resolution wheel scrolls too.
        wheel_remainder_ += wheel;
        const int clicks = wheel_remainder_ / 120;
        wheel_remainder_ -= clicks * 120;
        for (int click = 0; click < std::abs(clicks); ++click) {
            const unsigned button = clicks > 0 ? 4 : 5;
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        }
        XSync(display, False);  // processed before anything that follows it
    }

    void key(std::uint16_t scan, std::uint8_t flags) override {
        if (!has_xtest_ || display_lost_) {
            return;
        }
        const auto code = evdev_key_of_scan_code(scan, (flags & 2) != 0);
        if (!code) {
            return;
        }
        const unsigned keycode = *code + 8u;
        const bool pressed = (flags & 1) == 0;
        if (pressed) {
            keys_down_.insert(keycode);
        } else {
            keys_down_.erase(keycode);
        }
        XTestFakeKeyEvent(display_.get(), keycode, pressed, CurrentTime);
        XSync(display_.get(), False);
    }

    void release_all() override {
        if (!has_xtest_ || display_lost_ || (keys_down_.empty() && buttons_ == 0)) {
            return;
        }
        for (unsigned keycode : keys_down_) {
            XTestFakeKeyEvent(display_.get(), keycode, False, CurrentTime);
        }
        for (const auto& button : kButtons) {
            if ((buttons_ & button.bit) != 0) {
                XTestFakeButtonEvent(display_.get(), button.x_button, False, CurrentTime);
            }
        }
        XSync(display_.get(), False);
        keys_down_.clear();
        buttons_ = 0;
        wheel_remainder_ = 0;
    }

  private:
    X11Source(std::unique_ptr<Display, DisplayCloser> display, int screen)
        : display_(std::move(display)),
          screen_(screen),
          root_(RootWindow(display_.get(), screen)),
          width_(picture_side(DisplayWidth(display_.get(), screen))),
          height_(picture_side(DisplayHeight(display_.get(), screen))),
          input_size_(pack_size(width_, height_)) {
        // The root window tells its new size when the screen is resized (RandR, a monitor
        // docked): a ConfigureNotify that waits in the queue, read without a round trip of
        // its own, where asking for the geometry would cost one every picture.
        XSelectInput(display_.get(), root_, StructureNotifyMask);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        has_xfixes_ = XFixesQueryExtension(display_.get(), &event_base, &error_base);
        has_xtest_ = XTestQueryExtension(display_.get(), &event_base, &error_base, &major, &minor);
        if (!has_xtest_) {
            log_event("the X display has no XTest: the viewer's input is only logged");
        }
    }

    // The picture is the screen's top left, even-sized, 16 to 4096 a side as the encoder takes
    // it; a screen smaller than that gives no pictures.
    static constexpr int kLeastSide = 16;
    static int picture_side(int screen_side) { return std::min(screen_side, 4096) & ~1; }
    static std::uint32_t pack_size(int width, int height) {
        return static_cast<std::uint32_t>(width) << 16 | static_cast<std::uint32_t>(height);
    }

    // Takes the newest root window size from the queue; at a new size the shared image is made
    // anew and the pictures from here on have that size.
    void follow_screen_size() {
        std::optional<std::pair<int, int>> latest;
        XEvent event;
        while (XCheckTypedWindowEvent(display_.get(), root_, ConfigureNotify, &event)) {
            // The server's own; one another client sent (XSendEvent) tells nothing.
            if (!event.xconfigure.send_event) {
                latest = {event.xconfigure.width, event.xconfigure.height};
            }
        }
        if (!latest) {
            return;
        }
        const int width = picture_side(latest->first), height = picture_side(latest->second);
        if (width == width_ && height == height_) {
            return;
        }
        const std::string screen =
            std::to_string(latest->first) + "x" + std::to_string(latest->second);
        if (width < kLeastSide || height < kLeastSide) {
            log_event("the screen is now " + screen +
                      ", too small to send: no pictures until it grows");
        } else {
            log_event("the screen is now " + screen + "; pictures of " + std::to_string(width) +
                      "x" + std::to_string(height) + " from here on");
        }
        release_image();
        width_ = width;
        height_ = height;
        input_size_ = pack_size(width, height);
    }

    // Tries a shared memory segment first and falls back to XGetImage when the extension, the
    // segment or the attach is refused. shared_ records which way succeeded, and capture and
    // release_image follow it.
    bool create_image() {
        Display* display = display_.get();
        Visual* visual = DefaultVisual(display, screen_);
        const int depth = DefaultDepth(display, screen_);
        if (XShmQueryExtension(display)) {
            image_ =
                XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &shm_, width_, height_);
            if (image_) {
                shm_.shmid =
                    shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height_,
                           IPC_CREAT | 0600);
                if (shm_.shmid >= 0) {
                    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
                    shm_.readOnly = False;
                    const int errors = x_error_count;
                    XShmAttach(display, &shm_);
                    // XShmAttach only queues a request; the round trip delivers any refusal to the
                    // error handler before the count is compared, and lets the server attach
                    // before the segment is marked for removal.
                    XSync(display, False);
                    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
                    if (x_error_count == errors) {
                        shared_ = true;
                        return true;
                    }
                }
                release_image();
            }
        }
        // Without shared memory every picture is a fresh XGetImage.
        log_event("capturing the X display without shared memory");
        image_ = XGetImage(display, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
        return image_ != nullptr;
    }

    void release_image() {
        if (!image_) {
            return;
        }
        if (shared_ && !display_lost_) {
            XShmDetach(display_.get(), &shm_);
            XSync(display_.get(), False);
        }
        if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(shm_.shmaddr);
            image_->data = nullptr;  // not XDestroyImage's to free
        }
        shm_ = {};
        XDestroyImage(image_);
        image_ = nullptr;
        shared_ = false;
    }

    // Updates the position on each successful call and queues the shape only when its serial
    // differs from the last one seen, or at the first look. Without XFixes just the position is
    // known, so no shape is ever queued. If XFixes gives no image, the previous position stays.
    void refresh_cursor() {
        if (!has_xfixes_) {
            Window root, child;
            int x = 0, y = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            XQueryPointer(display_.get(), root_, &root, &child, &x, &y, &wx, &wy, &mask);
            cursor_ = {x, y, true};
            return;
        }
        XFixesCursorImage* image = XFixesGetCursorImage(display_.get());
        if (!image) {
            return;
        }
        cursor_ = {image->x, image->y, true};
        if (image->cursor_serial != cursor_serial_ || !image_seen_) {
            cursor_serial_ = image->cursor_serial;
            image_seen_ = true;
            pending_image_ = convert_cursor(*image);
        }
        XFree(image);
    }

    // XFixes gives premultiplied ARGB in longs; the viewer wants straight BGRA bytes, at most
    // 256 pixels a side and 65535 bytes in all.
    static std::optional<CursorImage> convert_cursor(const XFixesCursorImage& source) {
        if (source.width == 0 || source.height == 0) {
            return std::nullopt;
        }
        CursorImage image;
        image.width = std::min<std::uint32_t>(source.width, 256);
        // The byte limit bounds the height after the width is settled: a width of 256 takes 1024
        // bytes a row and leaves 63 rows, a width of 64 leaves 255. Larger cursors are cropped to
        // their top-left part, not scaled.
        image.height = std::min<std::uint32_t>(
            {static_cast<std::uint32_t>(source.height), 256u, 65535u / (image.width * 4)});
        image.hot_x = std::min<std::int32_t>(source.xhot, image.width - 1);
        image.hot_y = std::min<std::int32_t>(source.yhot, image.height - 1);
        image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                // Rows are stepped by the source's own width, which exceeds image.width when the
                // cursor was cropped.
                const unsigned long argb = source.pixels[y * source.width + x];
                const unsigned alpha = (argb >> 24) & 0xFF;
                // Undoes the premultiplication with rounding: at alpha 128 a stored 64 becomes (64
                // * 255 + 64) / 128 = 128. Alpha 0 would divide by zero and has no colour to
                // recover; the cap at 255 covers a stored value above its alpha.
                auto straight = [alpha](unsigned value) -> std::uint8_t {
                    return alpha == 0 ? 0
                                      : static_cast<std::uint8_t>(
                                            std::min(255u, (value * 255 + alpha / 2) / alpha));
                };
                auto* out = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
                out[0] = straight(argb & 0xFF);
                out[1] = straight((argb >> 8) & 0xFF);
                out[2] = straight((argb >> 16) & 0xFF);
                out[3] = static_cast<std::uint8_t>(alpha);
            }
        }
        return image;
    }

    std::unique_ptr<Display, DisplayCloser> display_;
    std::atomic<bool> display_lost_ = false;  // set by Xlib on whichever thread met the break
    int screen_;
    Window root_;
    int width_;  // the picture's, on the capture thread
    int height_;
    std::atomic<std::uint32_t> input_size_;  // the same, width << 16 | height, for the input
    bool has_xfixes_ = false;
    bool has_xtest_ = false;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool shared_ = false;
    CursorState cursor_;
    unsigned long cursor_serial_ = 0;
    // Tells a first look apart from a serial that happens to equal the initial 0.
    bool image_seen_ = false;
    std::optional<CursorImage> pending_image_;
    std::uint8_t buttons_ = 0;      // held for the viewer
    std::set<unsigned> keys_down_;  // X key codes pressed for the viewer
    int wheel_remainder_ = 0;       // wheel units short of a click
};

}  // namespace

std::unique_ptr<VideoSource> make_x11_source(const char* display_name) {
    return X11Source::open(display_name);
}

}  // namespace kestrum::tools
