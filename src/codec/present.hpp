#pragma once

// Puts pictures into a window with Direct3D 11: the canvas is composed on the CPU, uploaded
// into one texture and copied into the swap chain's only back buffer. Windows only; used on
// the UI thread alone.

#include <d3d11.h>
#include <dxgi.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/canvas.hpp"

namespace kestrum::codec {

enum class PresentError : std::uint8_t {
    Device,     // creating the device or its immediate context failed
    SwapChain,  // no swap chain, or ResizeBuffers or GetBuffer failed
    Texture,    // creating the upload texture failed
    Present,    // IDXGISwapChain::Present failed
};

class Presenter {
  public:
    // A hardware Direct3D 11.0 device with a windowed swap chain on `window`. Sizes below 2
    // are raised to 2.
    static std::expected<Presenter, PresentError> create(HWND window, std::uint32_t width,
                                                         std::uint32_t height);

    Presenter(Presenter&&) = default;
    Presenter& operator=(Presenter&&) = default;
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // Resizes the canvas and the back buffer (sizes below 2 raised to 2). A failure keeps the
    // old size.
    std::expected<void, PresentError> resize(std::uint32_t width, std::uint32_t height);

    // Composes the picture (BGRA, rows top to bottom without gaps), fitted and centred on the
    // background, with the cursor on top, and presents it without waiting for the vertical
    // blank.
    std::expected<void, PresentError> present(ByteView pixels, std::uint32_t width,
                                              std::uint32_t height,
                                              const std::optional<CursorOverlay>& cursor);

    // present() up to the back buffer, without presenting: the back buffer then holds the
    // composed canvas.
    std::expected<void, PresentError> draw(ByteView pixels, std::uint32_t width,
                                           std::uint32_t height,
                                           const std::optional<CursorOverlay>& cursor);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    ID3D11Device* device() const { return device_.Get(); }
    ID3D11DeviceContext* context() const { return context_.Get(); }
    IDXGISwapChain* swap_chain() const { return swap_chain_.Get(); }

  private:
    Presenter() = default;

    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
    Microsoft::WRL::ComPtr<IDXGISwapChain> swap_chain_;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> upload_texture_;
    std::uint32_t width_ = 2;
    std::uint32_t height_ = 2;
    std::vector<std::uint8_t> canvas_;  // reused from one picture to the next
};

}  // namespace kestrum::codec
