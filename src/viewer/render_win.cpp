#include "viewer/display.hpp"
#include "viewer/text.hpp"
#include "viewer/window_win.hpp"

namespace kestrum::viewer {

void render_tick(HWND window, UiState& ui) {
    auto picture = take_new_picture(*ui.frame_slot, ui.last_presented_serial);
    if (!picture) {
        return;
    }
    if (!ui.presenter) {
        AreaSize area = window_picture_area(window);
        auto created = codec::Presenter::create(window, area.width, area.height);
        if (!created) {
            return;  // tried again with the next picture
        }
        ui.presenter.emplace(std::move(*created));
    }
    auto presented = ui.presenter->present(picture->pixels, picture->width, picture->height,
                                           cursor_overlay(*picture));
    if (!presented) {
        return;
    }
    std::u16string title = utf16_from_utf8(window_title(*ui.status));
    SetWindowTextW(window, reinterpret_cast<const wchar_t*>(title.c_str()));
}

}  // namespace kestrum::viewer
