#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace kestrum::testing {

// What the screen shows of a window's client area from its top left corner, BGRA rows read
// through GDI; the screen has no alpha, so every alpha byte is 255. All zero when the screen
// cannot be read.
inline std::vector<std::uint8_t> read_screen(HWND window, int width, int height) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    const auto release_screen = [](HDC dc) { ReleaseDC(nullptr, dc); };
    std::unique_ptr<std::remove_pointer_t<HDC>, decltype(release_screen)> screen(GetDC(nullptr));
    std::unique_ptr<std::remove_pointer_t<HDC>, decltype(&DeleteDC)> memory(
        CreateCompatibleDC(screen.get()), &DeleteDC);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const auto delete_bitmap = [](HBITMAP bitmap) { DeleteObject(bitmap); };
    std::unique_ptr<std::remove_pointer_t<HBITMAP>, decltype(delete_bitmap)> bitmap(
        CreateDIBSection(memory.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!screen || !memory || !bitmap || bits == nullptr) {
        return pixels;
    }
    const HGDIOBJ old = SelectObject(memory.get(), bitmap.get());
    BitBlt(memory.get(), 0, 0, width, height, screen.get(), origin.x, origin.y, SRCCOPY);
    GdiFlush();
    std::copy_n(static_cast<const std::uint8_t*>(bits), pixels.size(), pixels.begin());
    SelectObject(memory.get(), old);
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        pixels[i] = 255;
    }
    return pixels;
}

}  // namespace kestrum::testing
