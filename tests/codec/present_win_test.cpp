// The presenter in a real window: what reaches the back buffer.

#include <d3d11.h>
#include <windows.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/present.hpp"
#include "codec/present_wait_win.hpp"
#include "support/screen_win.hpp"

namespace kestrum::codec {
namespace {

using Microsoft::WRL::ComPtr;
using Bytes = std::vector<std::uint8_t>;
using Bgra = std::array<std::uint8_t, 4>;

// Expected wherever neither picture nor cursor covers the canvas. The bytes run blue, green, red,
// alpha, matching the B8G8R8A8 back buffer.
constexpr Bgra kBackground = {14, 17, 18, 255};

// Takes what is queued for this thread's windows and returns as soon as the queue is empty, so it
// can be called between steps without blocking.
void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// A visible top-level window whose client area is width x height.
class TestWindow {
  public:
    // On failure handle_ stays null and nothing is thrown, so a test must check handle() before
    // using the window.
    TestWindow(int width, int height) {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"KestrumPresentTest";
        RegisterClassW(&window_class);  // fails harmlessly when already registered
        RECT frame{0, 0, width, height};
        // Grows the client rectangle to the outer frame. Its left and top usually become negative,
        // which is why the window size is taken as right - left and bottom - top.
        AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
        handle_ = CreateWindowExW(0, L"KestrumPresentTest", L"present test", WS_OVERLAPPEDWINDOW,
                                  40, 40, frame.right - frame.left, frame.bottom - frame.top,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (handle_ != nullptr) {
            // Shows the window without activating it, then lets the messages this causes be
            // handled before the test goes on.
            ShowWindow(handle_, SW_SHOWNOACTIVATE);
            pump_messages();
        }
    }
    ~TestWindow() {
        if (handle_ != nullptr) {
            DestroyWindow(handle_);
            pump_messages();
        }
    }
    // A copy would own the same handle and destroy the window twice.
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND handle() const { return handle_; }

  private:
    HWND handle_ = nullptr;
};

// The back buffer as the GPU holds it, read through a staging copy.
struct BackBuffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    Bytes pixels;  // rows packed without gaps

    // x and y must lie inside width and height, as the index is not checked. In a buffer 400 wide,
    // pixel (1, 2) starts at byte (2 * 400 + 1) * 4 = 3204.
    Bgra at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (std::size_t{y} * width + x) * 4;
        return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
    }
};

std::optional<BackBuffer> read_back_buffer(const Presenter& presenter) {
    // This reference is released on return. DXGI refuses to resize a swap chain while one of its
    // buffers is still referenced, and some tests resize after reading.
    ComPtr<ID3D11Texture2D> back;
    if (FAILED(presenter.swap_chain()->GetBuffer(0, IID_PPV_ARGS(&back)))) {
        return std::nullopt;
    }
    D3D11_TEXTURE2D_DESC desc{};
    back->GetDesc(&desc);
    // CopyResource needs matching size and format, so the description is reused and only its usage
    // changes. A staging texture may have no bind flags, and needs read access for Map.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> staging;
    if (FAILED(presenter.device()->CreateTexture2D(&desc, nullptr, &staging))) {
        return std::nullopt;
    }
    presenter.context()->CopyResource(staging.Get(), back.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Without the do-not-wait flag, Map blocks until the GPU has finished the copy, so no separate
    // wait is needed here.
    if (FAILED(presenter.context()->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
        return std::nullopt;
    }
    BackBuffer result{desc.Width, desc.Height, desc.Format, {}};
    const auto* rows = static_cast<const std::uint8_t*>(mapped.pData);
    for (std::uint32_t y = 0; y < desc.Height; ++y) {
        // RowPitch may exceed width * 4, so rows are copied one at a time and the padding is left
        // behind. The 4 assumes a format with four bytes per pixel.
        const std::uint8_t* row = rows + std::size_t{y} * mapped.RowPitch;
        result.pixels.insert(result.pixels.end(), row, row + std::size_t{desc.Width} * 4);
    }
    presenter.context()->Unmap(staging.Get(), 0);
    return result;
}

// What the screen shows of the window's client area.
BackBuffer read_screen(HWND window, std::uint32_t width, std::uint32_t height) {
    return BackBuffer{
        width, height, DXGI_FORMAT_B8G8R8A8_UNORM,
        kestrum::testing::read_screen(window, static_cast<int>(width), static_cast<int>(height))};
}

Bytes solid(std::uint32_t width, std::uint32_t height, Bgra colour) {
    Bytes pixels;
    pixels.reserve(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        pixels.insert(pixels.end(), colour.begin(), colour.end());
    }
    return pixels;
}

// Counts the pixels of a rectangle that do not have the colour.
int mismatches(const BackBuffer& buffer, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
               std::uint32_t y1, Bgra colour) {
    // The rectangle is half-open: x1 and y1 are excluded. An empty one counts 0, which lets
    // callers check bars that have no width or height in a given case.
    int wrong = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
            wrong += buffer.at(x, y) != colour;
        }
    }
    return wrong;
}

class PresenterTest : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kWidth = 400;
    static constexpr std::uint32_t kHeight = 300;

    // A fatal failure here keeps the test body from running, so presenter() is not reached there
    // with an empty optional.
    void SetUp() override {
        ASSERT_NE(window_.handle(), nullptr);
        auto created = Presenter::create(window_.handle(), kWidth, kHeight);
        ASSERT_TRUE(created.has_value())
            << "no hardware Direct3D 11.0 device: " << present_error_text(created.error());
        presenter_.emplace(std::move(*created));
    }

    Presenter& presenter() { return *presenter_; }

    // What present() puts into the back buffer, read before it is presented.
    BackBuffer drawn(const Bytes& pixels, std::uint32_t width, std::uint32_t height,
                     const std::optional<CursorOverlay>& cursor = std::nullopt) {
        // The ASSERT macros need a function returning void, so failures are recorded with EXPECT
        // and the caller gets an empty 0 x 0 buffer if reading fails. Tests that index pixels over
        // a known area can assert the size first.
        EXPECT_TRUE(presenter().draw(pixels, width, height, cursor).has_value());
        auto buffer = read_back_buffer(presenter());
        EXPECT_TRUE(buffer.has_value());
        return buffer.value_or(BackBuffer{});
    }

    HWND window() const { return window_.handle(); }

  private:
    // Declared before the presenter so that it is destroyed after it: the window outlives the swap
    // chain that draws into it.
    TestWindow window_{static_cast<int>(kWidth), static_cast<int>(kHeight)};
    std::optional<Presenter> presenter_;
};

TEST_F(PresenterTest, PictureIsFittedBetweenBars) {
    const Bgra colour = {10, 200, 30, 255};
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        // Expected picture rectangle in the 400 x 300 canvas.
        std::uint32_t x, y, w, h;
    };
    // The smaller of the two scale factors wins. For 200 x 100 they are 2 and 3, so the picture
    // becomes 400 x 200 and the 100 spare rows split into 50 and 50. For 400 x 297 the scale is 1
    // and the 3 spare rows split into 1 above and 2 below.
    const Case cases[] = {
        {"same aspect, upscaled", 200, 150, 0, 0, 400, 300},
        {"wider: bars above and below", 200, 100, 0, 50, 400, 200},
        {"taller: bars left and right", 100, 150, 100, 0, 200, 300},
        {"odd split goes to the bottom", 400, 297, 0, 1, 400, 297},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BackBuffer buffer = drawn(solid(c.width, c.height, colour), c.width, c.height);
        ASSERT_EQ(buffer.width, kWidth);
        ASSERT_EQ(buffer.height, kHeight);
        EXPECT_EQ(buffer.format, DXGI_FORMAT_B8G8R8A8_UNORM);
        // The picture rectangle must be filled exactly, then the strips above, below, left and
        // right of it must be background. Together the five checks cover the whole canvas.
        EXPECT_EQ(mismatches(buffer, c.x, c.y, c.x + c.w, c.y + c.h, colour), 0);
        EXPECT_EQ(mismatches(buffer, 0, 0, kWidth, c.y, kBackground), 0);
        EXPECT_EQ(mismatches(buffer, 0, c.y + c.h, kWidth, kHeight, kBackground), 0);
        EXPECT_EQ(mismatches(buffer, 0, 0, c.x, kHeight, kBackground), 0);
        EXPECT_EQ(mismatches(buffer, c.x + c.w, 0, kWidth, kHeight, kBackground), 0);
    }
}

TEST_F(PresenterTest, PictureIsScaledNearestNeighbour) {
    // Four quadrants of a 2 x 2 picture land on the four quadrants of the fitted area.
    const Bgra a = {255, 0, 0, 255}, b = {0, 255, 0, 255}, c = {0, 0, 255, 255},
               d = {255, 255, 255, 255};
    Bytes pixels;
    for (const Bgra& p : {a, b, c, d}) {
        pixels.insert(pixels.end(), p.begin(), p.end());
    }
    // Each source pixel becomes a 150 x 150 block, so the colours meet at x = 50 + 150 = 200 and y
    // = 150. The blocks are compared right up to those edges, where any smoothing would leave
    // mixed colours.
    const BackBuffer buffer = drawn(pixels, 2, 2);
    // fit_rect(2, 2, 400, 300): x 50, y 0, 300 x 300.
    EXPECT_EQ(mismatches(buffer, 50, 0, 200, 150, a), 0);
    EXPECT_EQ(mismatches(buffer, 200, 0, 350, 150, b), 0);
    EXPECT_EQ(mismatches(buffer, 50, 150, 200, 300, c), 0);
    EXPECT_EQ(mismatches(buffer, 200, 150, 350, 300, d), 0);
    EXPECT_EQ(mismatches(buffer, 0, 0, 50, 300, kBackground), 0);
}

TEST_F(PresenterTest, CursorIsBlendedAtThePointer) {
    // A 200 x 150 picture drawn 2:1 up; a 4 x 4 cursor is drawn 8 x 8.
    const Bgra picture_colour = {0, 0, 0, 255};
    Bytes cursor_pixels = solid(4, 4, {255, 255, 255, 255});
    // Byte 3 of each pixel is its alpha. The colour bytes stay 255, so a blend that ignored alpha
    // would show white here.
    cursor_pixels[3] = 0;            // top-left pixel transparent
    cursor_pixels[4 * 1 + 3] = 128;  // its right neighbour half
    const CursorOverlay cursor{cursor_pixels, 100, 50, 1, 1, 4, 4};

    const BackBuffer buffer = drawn(solid(200, 150, picture_colour), 200, 150, cursor);
    // Hot spot (1, 1) on pointer (100, 50): image origin (99, 49), canvas (198, 98).
    EXPECT_EQ(buffer.at(197, 97), picture_colour);
    EXPECT_EQ(buffer.at(198, 98), picture_colour);  // alpha 0
    EXPECT_EQ(buffer.at(199, 99), picture_colour);
    // White at alpha 128 over black gives 128 * 255 / 255 = 128 in each colour channel, while the
    // result stays opaque.
    const std::uint8_t half = (128 * 255 + 127 * 0) / 255;
    EXPECT_EQ(buffer.at(200, 98), (Bgra{half, half, half, 255}));
    // The cursor covers x 198 to 205 and y 98 to 105, two canvas pixels per cursor pixel. This is
    // its lower three rows; the next check takes the two opaque pixels at the right of its top
    // row.
    EXPECT_EQ(mismatches(buffer, 198, 100, 206, 106, {255, 255, 255, 255}), 0);
    EXPECT_EQ(mismatches(buffer, 202, 98, 206, 100, {255, 255, 255, 255}), 0);
    EXPECT_EQ(buffer.at(206, 106), picture_colour);
}

TEST_F(PresenterTest, ShortPictureLeavesTheBackgroundButDrawsTheCursor) {
    const Bytes cursor_pixels = solid(2, 2, {1, 2, 3, 255});
    // Drawn 4 x 4 from canvas (398, 298): clipped to the 2 x 2 pixels inside the canvas.
    const CursorOverlay cursor{cursor_pixels, 199, 149, 0, 0, 2, 2};
    // One byte less than the 120000 that 200 x 150 needs. The draw must still succeed, and the
    // stated size still sets the scale of 2 used for the cursor. The 0x80 filling differs from the
    // background, so a partly drawn picture would show.
    const Bytes short_picture(200 * 150 * 4 - 1, 0x80);

    const BackBuffer buffer = drawn(short_picture, 200, 150, cursor);
    EXPECT_EQ(buffer.at(398, 298), (Bgra{1, 2, 3, 255}));
    EXPECT_EQ(buffer.at(399, 299), (Bgra{1, 2, 3, 255}));
    EXPECT_EQ(mismatches(buffer, 0, 0, kWidth, 298, kBackground), 0);
    EXPECT_EQ(mismatches(buffer, 0, 298, 398, kHeight, kBackground), 0);
}

TEST_F(PresenterTest, ResizeChangesTheBackBuffer) {
    struct Case {
        std::uint32_t width, height;
        std::uint32_t expect_width, expect_height;
    };
    // The repeated 320 x 200 checks that resizing to the current size also succeeds. Each
    // dimension is raised to 2 on its own: 1 x 5 becomes 2 x 5.
    const Case cases[] = {{320, 200, 320, 200}, {320, 200, 320, 200}, {0, 0, 2, 2}, {1, 5, 2, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        ASSERT_TRUE(presenter().resize(c.width, c.height).has_value());
        EXPECT_EQ(presenter().width(), c.expect_width);
        EXPECT_EQ(presenter().height(), c.expect_height);
        // Drawing again after the resize shows that the new buffer is usable and that its real
        // size agrees with what width() and height() report.
        const BackBuffer buffer = drawn(solid(2, 2, {9, 9, 9, 255}), 2, 2);
        EXPECT_EQ(buffer.width, c.expect_width);
        EXPECT_EQ(buffer.height, c.expect_height);
    }
}

// At sizes whose texture rows may be padded (odd widths), the back buffer holds exactly the
// canvas composed into packed rows, and a caller's composition lands row for row.
TEST_F(PresenterTest, BackBufferHoldsTheComposedCanvasAtAnySize) {
    Bytes picture(std::size_t{97} * 61 * 4);
    for (std::size_t i = 0; i < picture.size(); ++i) {
        // i * 7 alone repeats every 256 bytes once cut to a byte; i / 1024 shifts the pattern
        // further along, so misplaced rows are more likely to be noticed.
        picture[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
    }
    const Bytes cursor_pixels = solid(6, 6, {250, 5, 120, 255});
    const CursorOverlay cursor{cursor_pixels, 90, 55, 0, 0, 6, 6};
    struct Case {
        std::uint32_t width, height;
    };
    for (const Case& c : {Case{333, 203}, Case{401, 300}, Case{17, 5}, Case{1920, 1044}}) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        ASSERT_TRUE(presenter().resize(c.width, c.height).has_value());
        const BackBuffer buffer = drawn(picture, 97, 61, cursor);
        ASSERT_EQ(buffer.width, c.width);
        ASSERT_EQ(buffer.height, c.height);
        // Both sides hold packed rows, so comparing the vectors covers every pixel, including the
        // scaled picture, the bars and the cursor.
        EXPECT_TRUE(buffer.pixels ==
                    compose_canvas(c.width, c.height, PictureView{picture, 97, 61}, cursor));

        // Each row of the mapped texture its own colour.
        auto row_colour = [](std::uint32_t y) {
            // The low byte of y alone would repeat after 256 rows, and the tallest case has 1044.
            // With the high byte in green, row 256 is {0, 1, 77, 255} and differs from row 0.
            return Bgra{static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y >> 8), 77, 255};
        };
        ASSERT_TRUE(presenter()
                        .draw_with([&](const CanvasTarget& canvas) {
                            for (std::uint32_t y = 0; y < canvas.height; ++y) {
                                for (std::uint32_t x = 0; x < canvas.width; ++x) {
                                    // Rows are addressed through canvas.row(y), not by y * width *
                                    // 4, because the mapped rows may be padded. The temporary
                                    // colour lives until the end of this statement, long enough
                                    // for the copy.
                                    std::copy_n(row_colour(y).begin(), 4, canvas.row(y) + x * 4);
                                }
                            }
                        })
                        .has_value());
        const auto rows = read_back_buffer(presenter());
        ASSERT_TRUE(rows.has_value());
        for (std::uint32_t y = 0; y < c.height; ++y) {
            // Checked row by row so that the first displaced row is named and stops the test.
            ASSERT_EQ(mismatches(*rows, 0, y, c.width, y + 1, row_colour(y)), 0) << "row " << y;
        }
    }
}

TEST_F(PresenterTest, PresentedPictureReachesTheWindow) {
    const Bgra colour = {200, 40, 90, 255};
    ASSERT_TRUE(presenter().present(solid(200, 100, colour), 200, 100, std::nullopt).has_value());
    testing::wait_for_device(presenter());

    // The screen catches up with the swap chain on its own time: wait until the picture is
    // there (bounded), then check all of it.
    BackBuffer screen;
    // At most 100 tries with 50 ms between them, so roughly five seconds of sleeping. If the
    // picture does not appear, the last reading goes on to the checks below and fails there.
    for (int attempt = 0; attempt < 100; ++attempt) {
        pump_messages();
        screen = read_screen(window(), kWidth, kHeight);
        // One point in the middle of the picture and one in the top bar: requiring both rejects a
        // screen that shows only a single colour.
        if (screen.at(200, 150) == colour && screen.at(200, 10) == kBackground) {
            break;
        }
        Sleep(50);
    }
    // fit_rect(200, 100, 400, 300): x 0, y 50, 400 x 200.
    EXPECT_EQ(mismatches(screen, 0, 50, kWidth, 250, colour), 0);
    EXPECT_EQ(mismatches(screen, 0, 0, kWidth, 50, kBackground), 0);
    EXPECT_EQ(mismatches(screen, 0, 250, kWidth, kHeight, kBackground), 0);
}

TEST(PresenterCreateTest, SizesBelowTwoAreRaised) {
    TestWindow window(64, 64);
    ASSERT_NE(window.handle(), nullptr);
    auto presenter = Presenter::create(window.handle(), 0, 1);
    ASSERT_TRUE(presenter.has_value());
    EXPECT_EQ(presenter->width(), 2u);
    EXPECT_EQ(presenter->height(), 2u);
    // An empty 0 x 0 picture is not an error: both calls succeed and leave only background. The
    // second call draws without presenting, so the back buffer can be read before it is handed to
    // the screen.
    ASSERT_TRUE(presenter->present({}, 0, 0, std::nullopt).has_value());
    ASSERT_TRUE(presenter->draw({}, 0, 0, std::nullopt).has_value());
    const auto buffer = read_back_buffer(*presenter);
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->width, 2u);
    EXPECT_EQ(mismatches(*buffer, 0, 0, 2, 2, kBackground), 0);
}

}  // namespace
}  // namespace kestrum::codec
