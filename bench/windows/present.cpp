// What one picture costs the Windows viewer between the decoder's NV12 picture and the back
// buffer, at 1920x1080 (a 1920x1116 client area: 1080 rows of picture and the band), as
// render_tick does it: the window canvas composed straight into the presenter's mapped texture,
// then copied into the back buffer. Beside it, in the same run: the same composition into memory
// followed by UpdateSubresource into a default texture and the copy (the route that uploads a
// canvas held in memory), the composition into memory alone, and a plain copy of the canvas.
// Each picture waits until the device has carried it out, so that work Direct3D (Wine's on Linux)
// does on threads of its own is inside the figures; nothing is presented. Wall and whole-process
// CPU time per picture.
//   bench_present.exe [PICTURES]   (default 300; a run is bounded by that count)

#include <d3d11.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/canvas.hpp"
#include "codec/picture.hpp"
#include "codec/present.hpp"
#include "codec/present_wait_win.hpp"
#include "viewer/display.hpp"
#include "viewer/input.hpp"

namespace {

using kestrum::codec::CanvasTarget;
using kestrum::codec::PictureView;
using kestrum::codec::Presenter;
using Microsoft::WRL::ComPtr;

constexpr std::uint32_t kPictureWidth = 1920;
constexpr std::uint32_t kPictureHeight = 1080;
constexpr std::uint32_t kClientWidth = 1920;
constexpr std::uint32_t kClientHeight = kPictureHeight + kestrum::viewer::kStatusBandHeight;

double process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    const auto seconds = [](const FILETIME& time) {
        const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
        return static_cast<double>(ticks) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// Runs `picture` `count` times (after a few unmeasured ones) and prints wall and CPU
// milliseconds per picture.
template <typename Picture>
void measure(const char* name, int count, Picture&& picture) {
    for (int i = 0; i < 5; ++i) {
        picture();
    }
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    for (int i = 0; i < count; ++i) {
        picture();
    }
    const double cpu = process_cpu_seconds() - cpu_start;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    std::printf("%-58s wall %7.3f ms  cpu %7.3f ms a picture\n", name, 1e3 * wall.count() / count,
                1e3 * cpu / count);
    std::fflush(stdout);
}

HWND make_window() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KestrumPresentBench";
    RegisterClassW(&window_class);
    RECT frame{0, 0, static_cast<LONG>(kClientWidth), static_cast<LONG>(kClientHeight)};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window = CreateWindowExW(0, L"KestrumPresentBench", L"present bench", WS_OVERLAPPEDWINDOW,
                                  0, 0, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window != nullptr) {
        ShowWindow(window, SW_SHOWNOACTIVATE);
    }
    return window;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100000) : 300;
    HWND window = make_window();
    if (window == nullptr) {
        std::fprintf(stderr, "bench_present: no window\n");
        return 1;
    }
    auto created = Presenter::create(window, kClientWidth, kClientHeight);
    if (!created) {
        std::fprintf(stderr, "bench_present: %.*s\n",
                     static_cast<int>(kestrum::codec::present_error_text(created.error()).size()),
                     kestrum::codec::present_error_text(created.error()).data());
        return 1;
    }
    Presenter& presenter = *created;

    std::vector<std::uint8_t> nv12(kestrum::codec::picture_bytes(kestrum::codec::PixelLayout::Nv12,
                                                                 kPictureWidth, kPictureHeight));
    for (std::size_t i = 0; i < nv12.size(); ++i) {
        nv12[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    const PictureView picture{nv12, kPictureWidth, kPictureHeight,
                              kestrum::codec::PixelLayout::Nv12};
    const kestrum::viewer::AreaSize client{kClientWidth, kClientHeight};
    const std::uint32_t band = kestrum::viewer::kStatusBandHeight;
    std::vector<std::uint8_t> canvas;
    kestrum::viewer::compose_window_canvas(canvas, client, band, picture, std::nullopt);
    std::vector<std::uint8_t> copy(canvas.size());

    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = kClientWidth;
    desc.Height = kClientHeight;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    ComPtr<ID3D11Texture2D> default_texture;
    ComPtr<ID3D11Texture2D> back_buffer;
    if (FAILED(presenter.device()->CreateTexture2D(&desc, nullptr, &default_texture)) ||
        FAILED(presenter.swap_chain()->GetBuffer(0, IID_PPV_ARGS(&back_buffer)))) {
        std::fprintf(stderr, "bench_present: no default texture or back buffer\n");
        return 1;
    }

    std::printf("%u x %u NV12 picture into a %u x %u client area, %d pictures each\n",
                kPictureWidth, kPictureHeight, kClientWidth, kClientHeight, count);
    bool failed = false;
    // The two routes through the device take turns, twice, so that neither has the machine's
    // quieter minutes to itself.
    for (int round = 0; round < 2; ++round) {
        measure("composed into the mapped texture, copied to the back buffer", count, [&] {
            failed |= !presenter
                           .draw_with([&](const CanvasTarget& target) {
                               kestrum::viewer::compose_window_canvas(target, band, picture,
                                                                      std::nullopt);
                           })
                           .has_value();
            kestrum::codec::testing::wait_for_device(presenter);
        });
        measure("composed into memory, UpdateSubresource, copied", count, [&] {
            kestrum::viewer::compose_window_canvas(canvas, client, band, picture, std::nullopt);
            presenter.context()->UpdateSubresource(default_texture.Get(), 0, nullptr, canvas.data(),
                                                   kClientWidth * 4, 0);
            presenter.context()->CopyResource(back_buffer.Get(), default_texture.Get());
            kestrum::codec::testing::wait_for_device(presenter);
        });
    }
    measure("composed into memory alone", count, [&] {
        kestrum::viewer::compose_window_canvas(canvas, client, band, picture, std::nullopt);
    });
    unsigned sink = 0;
    measure("memcpy of the canvas", count, [&] {
        std::memcpy(copy.data(), canvas.data(), canvas.size());
        sink += copy[copy.size() / 2];
    });
    std::printf("(%u)\n", sink & 1);
    if (failed) {
        std::fprintf(stderr, "bench_present: drawing into the mapped texture failed\n");
        return 1;
    }
    DestroyWindow(window);
    return 0;
}
