/*
 * Shows pictures in a window through a Direct3D 11 swap chain, with the pixels composed on the
 * CPU. map_canvas exposes a CPU-writable texture for compose_canvas to fill,
 * copy_canvas_to_back_buffer copies that texture to the swap chain's buffer, and
 * present_back_buffer shows the buffer. The texture is made on first need at the current size and
 * dropped by resize, so texture and back buffer keep equal sizes, as the copy requires. Failures
 * after creation pass through failure_or_lost_device, which tells a lost device from a single
 * failed step.
 */
#include "codec/present.hpp"

#include <algorithm>

namespace kestrum::codec {

using Microsoft::WRL::ComPtr;

namespace {

// DXGI reads a zero side as "use the window's client size", and then width_ and height_ would not
// describe the buffers. Clamping rules that out: 0 and 1 become 2, 1080 stays 1080.
constexpr std::uint32_t kMinimumSide = 2;

std::uint32_t at_least_minimum(std::uint32_t side) {
    return std::max(side, kMinimumSide);
}

}  // namespace

std::string_view present_error_text(PresentError error) {
    switch (error) {
        case PresentError::Device:
            return "no Direct3D 11 device";
        case PresentError::SwapChain:
            return "the swap chain failed";
        case PresentError::Texture:
            return "creating the canvas texture failed";
        case PresentError::Present:
            return "presenting the picture failed";
        case PresentError::Map:
            return "mapping the canvas texture failed";
        case PresentError::DeviceLost:
            return "the Direct3D device was lost";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, so
    // compilers can warn when a new enumerator lacks a text.
    return "unknown presentation error";
}

std::expected<Presenter, PresentError> Presenter::create(HWND window, std::uint32_t width,
                                                         std::uint32_t height) {
    width = at_least_minimum(width);
    height = at_least_minimum(height);

    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = width;
    desc.BufferDesc.Height = height;
    desc.BufferDesc.RefreshRate = {0, 1};
    // Must match the canvas texture's format in map_canvas, because CopyResource does not convert
    // between formats. The sample count must match for the same reason.
    desc.BufferDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BufferDesc.ScanlineOrdering = DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED;
    desc.BufferDesc.Scaling = DXGI_MODE_SCALING_UNSPECIFIED;
    desc.SampleDesc = {1, 0};
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = window;
    desc.Windowed = TRUE;
    // With this effect the back buffer's contents are undefined after a present, so each picture
    // has to be copied in whole.
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    desc.Flags = 0;

    // Hardware 11.0 only: there is deliberately no WARP or lower-level fallback.
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    Presenter presenter;
    const HRESULT hr = D3D11CreateDeviceAndSwapChain(
        nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &level, 1,
        D3D11_SDK_VERSION, &desc, &presenter.swap_chain_, &presenter.device_, nullptr,
        &presenter.context_);
    // One HRESULT covers both device and swap chain, so a swap chain that makes the call fail is
    // reported as Device too. SwapChain below is left for a call that succeeds without delivering
    // one.
    if (FAILED(hr) || !presenter.device_ || !presenter.context_) {
        return std::unexpected(PresentError::Device);
    }
    if (!presenter.swap_chain_) {
        return std::unexpected(PresentError::SwapChain);
    }
    // The clamped sizes are stored, not the requested ones, since map_canvas sizes the texture
    // from them.
    presenter.width_ = width;
    presenter.height_ = height;
    return presenter;
}

std::expected<void, PresentError> Presenter::resize(std::uint32_t width, std::uint32_t height) {
    width = at_least_minimum(width);
    height = at_least_minimum(height);
    // Compares clamped sizes, so going from 0 by 0 to 1 by 1 changes nothing and keeps the canvas
    // texture.
    if (width == width_ && height == height_) {
        return {};
    }
    // The back buffer cannot be resized while anything of ours refers to it; the canvas texture
    // has the old size anyway.
    canvas_texture_.Reset();
    // Zero buffers and the unknown format mean "keep the present ones". On failure width_ and
    // height_ keep their old values, so a later call with the same new size tries again.
    if (FAILED(swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0))) {
        return std::unexpected(failure_or_lost_device(PresentError::SwapChain));
    }
    width_ = width;
    height_ = height;
    return {};
}

std::expected<void, PresentError> Presenter::present(ByteView pixels, std::uint32_t width,
                                                     std::uint32_t height,
                                                     const std::optional<CursorOverlay>& cursor) {
    // The callback holds references to this call's arguments and must not be kept beyond it. The
    // width and height here are the picture's; the canvas brings its own size.
    return present_with([&](const CanvasTarget& canvas) {
        compose_canvas(canvas, PictureView{pixels, width, height}, cursor);
    });
}

std::expected<void, PresentError> Presenter::draw(ByteView pixels, std::uint32_t width,
                                                  std::uint32_t height,
                                                  const std::optional<CursorOverlay>& cursor) {
    return draw_with([&](const CanvasTarget& canvas) {
        compose_canvas(canvas, PictureView{pixels, width, height}, cursor);
    });
}

PresentError Presenter::failure_or_lost_device(PresentError failure) const {
    // The reason stays S_OK as long as the device works, so only then is the caller's own error
    // returned. A removed device does not recover, and its Presenter has to be created again.
    return device_->GetDeviceRemovedReason() == S_OK ? failure : PresentError::DeviceLost;
}

std::expected<Presenter::MappedCanvas, PresentError> Presenter::map_canvas() {
    if (!canvas_texture_) {
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = width_;
        desc.Height = height_;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc = {1, 0};
        desc.Usage = D3D11_USAGE_DYNAMIC;
        desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;  // a dynamic texture needs one
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
        ComPtr<ID3D11Texture2D> texture;
        if (FAILED(device_->CreateTexture2D(&desc, nullptr, &texture)) || !texture) {
            return std::unexpected(failure_or_lost_device(PresentError::Texture));
        }
        canvas_texture_ = std::move(texture);
    }
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // WRITE_DISCARD hands out fresh memory instead of waiting for the GPU to finish with the old.
    // The previous picture is not in it, so the whole canvas must be written each time.
    if (FAILED(context_->Map(canvas_texture_.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)) ||
        mapped.pData == nullptr) {
        return std::unexpected(failure_or_lost_device(PresentError::Map));
    }
    // Rows lie RowPitch bytes apart, which may exceed the four bytes per pixel: a row of 100
    // pixels needs 400 bytes but may be spaced at 512.
    MappedCanvas canvas(context_.Get(), canvas_texture_.Get(),
                        CanvasTarget::strided(static_cast<std::uint8_t*>(mapped.pData), width_,
                                              height_, mapped.RowPitch));
    if (!canvas.target().fits()) {
        return std::unexpected(PresentError::Map);  // a row pitch narrower than a row
    }
    return canvas;
}

std::expected<void, PresentError> Presenter::copy_canvas_to_back_buffer() {
    ComPtr<ID3D11Texture2D> back_buffer;
    if (FAILED(swap_chain_->GetBuffer(0, IID_PPV_ARGS(&back_buffer))) || !back_buffer) {
        return std::unexpected(failure_or_lost_device(PresentError::SwapChain));
    }
    // The canvas texture must exist and be unmapped by now. CopyResource returns no result, so an
    // error in it does not show here. The local reference to the back buffer ends with this
    // method, as ResizeBuffers needs.
    context_->CopyResource(back_buffer.Get(), canvas_texture_.Get());
    return {};
}

std::expected<void, PresentError> Presenter::present_back_buffer() {
    // Interval 0 presents without waiting for the vertical blank. Success codes such as the one
    // for a covered window do not count as failures.
    if (FAILED(swap_chain_->Present(0, 0))) {
        return std::unexpected(failure_or_lost_device(PresentError::Present));
    }
    return {};
}

}  // namespace kestrum::codec
