#include "codec/present.hpp"

#include <algorithm>
#include <vector>

namespace kestrum::codec {

using Microsoft::WRL::ComPtr;

namespace {

constexpr std::uint32_t kMinimumSide = 2;

std::uint32_t at_least_minimum(std::uint32_t side) {
    return std::max(side, kMinimumSide);
}

}  // namespace

std::expected<Presenter, PresentError> Presenter::create(HWND window, std::uint32_t width,
                                                         std::uint32_t height) {
    width = at_least_minimum(width);
    height = at_least_minimum(height);

    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = width;
    desc.BufferDesc.Height = height;
    desc.BufferDesc.RefreshRate = {0, 1};
    desc.BufferDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BufferDesc.ScanlineOrdering = DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED;
    desc.BufferDesc.Scaling = DXGI_MODE_SCALING_UNSPECIFIED;
    desc.SampleDesc = {1, 0};
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = window;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    desc.Flags = 0;

    // Hardware 11.0 only: there is deliberately no WARP or lower-level fallback.
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    Presenter presenter;
    const HRESULT hr = D3D11CreateDeviceAndSwapChain(
        nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &level, 1,
        D3D11_SDK_VERSION, &desc, &presenter.swap_chain_, &presenter.device_, nullptr,
        &presenter.context_);
    if (FAILED(hr) || !presenter.device_ || !presenter.context_) {
        return std::unexpected(PresentError::Device);
    }
    if (!presenter.swap_chain_) {
        return std::unexpected(PresentError::SwapChain);
    }
    presenter.width_ = width;
    presenter.height_ = height;
    return presenter;
}

std::expected<void, PresentError> Presenter::resize(std::uint32_t width, std::uint32_t height) {
    width = at_least_minimum(width);
    height = at_least_minimum(height);
    if (width == width_ && height == height_) {
        return {};
    }
    // The back buffer cannot be resized while anything of ours refers to it; the upload texture
    // has the old size anyway.
    upload_texture_.Reset();
    if (FAILED(swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0))) {
        return std::unexpected(PresentError::SwapChain);
    }
    width_ = width;
    height_ = height;
    return {};
}

std::expected<void, PresentError> Presenter::present(ByteView pixels, std::uint32_t width,
                                                     std::uint32_t height,
                                                     const std::optional<CursorOverlay>& cursor) {
    if (auto drawn = draw(pixels, width, height, cursor); !drawn) {
        return drawn;
    }
    if (FAILED(swap_chain_->Present(0, 0))) {
        return std::unexpected(PresentError::Present);
    }
    return {};
}

std::expected<void, PresentError> Presenter::draw(ByteView pixels, std::uint32_t width,
                                                  std::uint32_t height,
                                                  const std::optional<CursorOverlay>& cursor) {
    // A picture that is already a whole canvas (the window's, composed by the caller) goes up
    // as it is: composing it again would copy every byte once more for the same result.
    const bool whole_canvas = !cursor && width == width_ && height == height_ &&
                              pixels.size() >= std::size_t{width_} * height_ * 4;
    if (!whole_canvas) {
        compose_canvas(canvas_, width_, height_, PictureView{pixels, width, height}, cursor);
    }
    const std::uint8_t* canvas = whole_canvas ? pixels.data() : canvas_.data();

    if (!upload_texture_) {
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = width_;
        desc.Height = height_;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc = {1, 0};
        desc.Usage = D3D11_USAGE_DEFAULT;
        ComPtr<ID3D11Texture2D> texture;
        if (FAILED(device_->CreateTexture2D(&desc, nullptr, &texture)) || !texture) {
            return std::unexpected(PresentError::Texture);
        }
        upload_texture_ = std::move(texture);
    }
    context_->UpdateSubresource(upload_texture_.Get(), 0, nullptr, canvas, width_ * 4, 0);

    ComPtr<ID3D11Texture2D> back_buffer;
    if (FAILED(swap_chain_->GetBuffer(0, IID_PPV_ARGS(&back_buffer))) || !back_buffer) {
        return std::unexpected(PresentError::SwapChain);
    }
    context_->CopyResource(back_buffer.Get(), upload_texture_.Get());
    return {};
}

}  // namespace kestrum::codec
