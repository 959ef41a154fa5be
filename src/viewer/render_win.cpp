#include "viewer/display.hpp"
#include "viewer/text.hpp"
#include "viewer/window_win.hpp"

namespace kestrum::viewer {

namespace {

// From the first presented picture on, the title carries the status and, until the session ends,
// the statistics. It follows them on every tick, not only with new pictures: when the connection is
// lost or the host ends the session no picture comes to bring the news.
void update_title(HWND window, UiState& ui) {
    std::string title = window_title(*ui.status);
    if (title == ui.title) {
        return;
    }
    std::u16string text = utf16_from_utf8(title);
    SetWindowTextW(window, reinterpret_cast<const wchar_t*>(text.c_str()));
    ui.title = std::move(title);
}

// Before the first picture the form shows the status. The session writes it from its own
// thread and never tells the window, so a failure ("The host did not accept", "Host is
// offline") stayed hidden behind the text painted last until the next click.
void repaint_form_on_new_status(HWND window, UiState& ui) {
    std::string status = ui.status->with([](const SharedStatus& record) { return record.text; });
    if (status == ui.form_status) {
        return;
    }
    ui.form_status = std::move(status);
    InvalidateRect(window, nullptr, FALSE);
}

}  // namespace

void render_tick(HWND window, UiState& ui) {
    if (!ui.presenter) {
        repaint_form_on_new_status(window, ui);
    }
    // Pictures only while a session runs: on the form the slot is the last session's, which may
    // still get a picture while that session shuts down, or hold one full screen asked to show
    // again.
    if (!ui.input || !take_new_picture(*ui.frame_slot, ui.last_presented_serial, ui.picture)) {
        if (!ui.title.empty()) {
            update_title(window, ui);
        }
        return;
    }
    const PictureCopy* picture = &ui.picture;
    if (!ui.presenter) {
        const AreaSize client = window_client_size(window);
        auto created = codec::Presenter::create(window, client.width, client.height);
        if (!created) {
            // Tried again with the next picture; meanwhile the form says why none is shown.
            set_status(*ui.status, std::string(kNoPresenterText) + ": " +
                                       std::string(codec::present_error_text(created.error())));
            return;
        }
        ui.presenter.emplace(std::move(*created));
    }
    // The presenter may still have its old size when a WM_SIZE resize failed; the canvas follows
    // the presenter so that it is shown unscaled whenever it can be. It is composed straight into
    // the presenter's texture.
    const codec::PictureView view = picture_view(*picture);
    const std::optional<codec::CursorOverlay> cursor = cursor_overlay(*picture);
    const std::uint32_t band = band_height(ui);
    auto presented = ui.presenter->present_with([&](const codec::CanvasTarget& canvas) {
        compose_window_canvas(canvas, band, view, cursor);
    });
    if (!presented) {
        if (presented.error() == codec::PresentError::DeviceLost) {
            ui.presenter.reset();  // a new device and swap chain with the next picture
        }
        return;
    }
    update_title(window, ui);
}

}  // namespace kestrum::viewer
