#pragma once

// Puts pictures into a window with Direct3D 11: the canvas is composed on the CPU straight into
// a dynamic texture mapped for writing, which is then copied into the swap chain's only back
// buffer. Windows only; used on the UI thread alone.

#include <d3d11.h>
#include <dxgi.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "codec/bytes.hpp"
#include "codec/canvas.hpp"

namespace kestrum::codec {

enum class PresentError : std::uint8_t {
    Device,      // creating the device or its immediate context failed
    SwapChain,   // no swap chain, or ResizeBuffers or GetBuffer failed
    Texture,     // creating the canvas texture failed
    Present,     // IDXGISwapChain::Present failed
    Map,         // mapping the canvas texture for writing failed
    DeviceLost,  // the device was removed or reset: only a new presenter draws again
};

// What went wrong, in a few words ("mapping the canvas texture failed").
std::string_view present_error_text(PresentError error);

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

    // Composes straight into the canvas texture and copies it into the back buffer: `compose`
    // is called once with the mapped texture as a target of the presenter's size, whose rows
    // lie the texture's row pitch apart, and writes every pixel of it. When the texture cannot
    // be mapped nothing is called and the back buffer keeps what it held.
    template <typename Compose>
    std::expected<void, PresentError> draw_with(Compose&& compose) {
        {
            auto mapped = map_canvas();
            if (!mapped) {
                return std::unexpected(mapped.error());
            }
            std::forward<Compose>(compose)(mapped->target());
        }  // unmapped here, before the copy reads it
        return copy_canvas_to_back_buffer();
    }

    // draw_with(), then presents without waiting for the vertical blank.
    template <typename Compose>
    std::expected<void, PresentError> present_with(Compose&& compose) {
        if (auto drawn = draw_with(std::forward<Compose>(compose)); !drawn) {
            return drawn;
        }
        return present_back_buffer();
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    ID3D11Device* device() const { return device_.Get(); }
    ID3D11DeviceContext* context() const { return context_.Get(); }
    IDXGISwapChain* swap_chain() const { return swap_chain_.Get(); }

  private:
    // The canvas texture mapped for writing; unmapped when it goes.
    class MappedCanvas {
      public:
        MappedCanvas(ID3D11DeviceContext* context, ID3D11Texture2D* texture, CanvasTarget target)
            : context_(context), texture_(texture), target_(target) {}
        MappedCanvas(MappedCanvas&& other) noexcept
            : context_(std::exchange(other.context_, nullptr)),
              texture_(other.texture_),
              target_(other.target_) {}
        MappedCanvas& operator=(MappedCanvas&&) = delete;
        ~MappedCanvas() {
            if (context_ != nullptr) {
                context_->Unmap(texture_, 0);
            }
        }

        const CanvasTarget& target() const { return target_; }

      private:
        ID3D11DeviceContext* context_;
        ID3D11Texture2D* texture_;
        CanvasTarget target_;
    };

    Presenter() = default;

    std::expected<MappedCanvas, PresentError> map_canvas();
    std::expected<void, PresentError> copy_canvas_to_back_buffer();
    std::expected<void, PresentError> present_back_buffer();
    // DeviceLost when the device is gone (whatever `failure` was), `failure` otherwise.
    PresentError failure_or_lost_device(PresentError failure) const;

    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
    Microsoft::WRL::ComPtr<IDXGISwapChain> swap_chain_;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> canvas_texture_;  // dynamic, of the current size
    std::uint32_t width_ = 2;
    std::uint32_t height_ = 2;
};

}  // namespace kestrum::codec
