#include <algorithm>
#include <string>

#include "viewer/window_sdl.hpp"

namespace kestrum::viewer {

namespace {

constexpr std::uint64_t kCaretBlinkMs = 500;
constexpr int kFieldTextInset = 2;

void set_colour(SDL_Renderer* renderer, Rgb colour) {
    SDL_SetRenderDrawColor(renderer, colour.r, colour.g, colour.b, 255);
}

}  // namespace

bool SdlViewerWindow::form_needs_paint() {
    std::string status = status_->with([](const SharedStatus& record) { return record.text; });
    if (status != painted_status_) {
        form_dirty_ = true;
    }
    if (!input_) {
        const std::uint64_t since = SDL_GetTicks64() - caret_blink_start_;
        // Even half-second periods show the caret: at 1200 ms, 1200 / 500 = 2, so it is visible.
        // Only a change of phase asks for a repaint, not every call.
        const bool caret = (since / kCaretBlinkMs) % 2 == 0;
        if (caret != caret_shown_) {
            caret_shown_ = caret;
            form_dirty_ = true;
        }
    }
    return form_dirty_;
}

void SdlViewerWindow::draw_text(TextTexture& cache, std::string_view text, Rgb colour, int x,
                                int y) {
    if (text.empty()) {
        return;
    }
    // A missing texture also counts as out of date, which is what makes a failed rendering get
    // another try.
    if (!cache.texture || cache.text != text || cache.colour != colour) {
        // The old texture goes first, so that a failure below cannot leave it paired with the new
        // text and colour.
        cache.texture.reset();
        cache.text = std::string(text);
        cache.colour = colour;
        // The cached copy is passed because a string_view need not end in a terminator.
        SDL_Surface* surface = TTF_RenderUTF8_Blended(font_.get(), cache.text.c_str(),
                                                      SDL_Color{colour.r, colour.g, colour.b, 255});
        if (surface == nullptr) {
            return;  // tried again at the next paint
        }
        cache.texture.reset(SDL_CreateTextureFromSurface(renderer_.get(), surface));
        cache.width = surface->w;
        cache.height = surface->h;
        SDL_FreeSurface(surface);
        if (!cache.texture) {
            return;
        }
    }
    SDL_Rect target{x, y, cache.width, cache.height};
    SDL_RenderCopy(renderer_.get(), cache.texture.get(), nullptr, &target);
}

void SdlViewerWindow::draw_label(TextTexture& cache, const FormLabel& label) {
    // Left-aligned and vertically centred in its box.
    const int y = label.y + (kLabelHeight - TTF_FontHeight(font_.get())) / 2;
    draw_text(cache, label.text, label.colour, label.x, y);
}

void SdlViewerWindow::draw_field(Field field, const FormRect& rect) {
    TextField& text = field == Field::Id ? id_field_ : password_field_;
    const std::size_t columns = field_columns();
    // Scrolling comes before the visible text and the caret column are worked out, since both
    // depend on the first visible character.
    text.scroll_to_caret(columns);
    const std::string shown =
        text.shown(columns, field == Field::Password ? kPasswordMask : std::string_view{});
    const int text_height = TTF_FontHeight(font_.get());
    const int x = rect.x + kFieldTextInset;
    const int y = rect.y + (rect.height - text_height) / 2;
    draw_text(field_textures_[field == Field::Id ? 0 : 1], shown, kFieldTextRgb, x, y);
    if (field == focus_ && caret_shown_) {
        // With the caret at 12 and the first visible character at 4, the column is 8. Multiplying
        // by one advance width works because the form's font is monospace.
        const int column = static_cast<int>(text.caret() - text.first_visible());
        SDL_Rect caret{x + column * font_advance_, y, 1, text_height};
        set_colour(renderer_.get(), kFieldTextRgb);
        SDL_RenderFillRect(renderer_.get(), &caret);
    }
}

void SdlViewerWindow::paint_form() {
    // Leaving before form_dirty_ is cleared keeps the repaint due.
    if (!renderer_current()) {
        return;  // painted at a later tick
    }
    painted_status_ = status_->with([](const SharedStatus& record) { return record.text; });
    form_dirty_ = false;

    SDL_Renderer* renderer = renderer_.get();
    AreaSize client = client_size();
    set_colour(renderer, kBackgroundRgb);
    SDL_RenderClear(renderer);
    SDL_Rect stripe{0, 0, static_cast<int>(client.width), kAccentStripeHeight};
    set_colour(renderer, kAccentRgb);
    SDL_RenderFillRect(renderer, &stripe);

    // The status label is a view into painted_status_, so that string must stay unchanged until
    // the labels are drawn.
    const auto labels = form_labels(painted_status_);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        draw_label(label_textures_[i], labels[i]);
    }
    // The fields are hidden while a session runs.
    if (!input_) {
        draw_field(Field::Id, kIdFieldRect);
        draw_field(Field::Password, kPasswordFieldRect);
    }
    show_frame();
}

}  // namespace kestrum::viewer
