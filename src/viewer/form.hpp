// The connect form's rules, free of any window system: its layout and colours, what a click on
// CONNECT hits, how an edit field's text is read, and the checks made before a session starts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrum::viewer {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kBackgroundRgb{18, 17, 14};
inline constexpr Rgb kAccentRgb{232, 163, 23};
inline constexpr Rgb kLabelRgb{120, 132, 138};
inline constexpr Rgb kFieldTextRgb{214, 225, 230};

// Client-area pixels; `contains` takes the left and top edges in, the right and bottom out.
struct FormRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    constexpr bool contains(int px, int py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
};

// The SDL window opens with this client area; the Win32 window with this outer size.
inline constexpr int kInitialWindowWidth = 960;
inline constexpr int kInitialWindowHeight = 640;
inline constexpr int kAccentStripeHeight = 6;
// Em height of the form's monospace font, in pixels.
inline constexpr int kFormFontPixels = 16;

inline constexpr FormRect kIdFieldRect{28, 88, 280, 28};
inline constexpr FormRect kPasswordFieldRect{28, 148, 280, 28};
inline constexpr FormRect kConnectButtonRect{28, 200, 152, 36};

// Each label is drawn on one line, left-aligned and vertically centred in a box of
// kLabelWidth x kLabelHeight at its position; an empty text is not drawn.
inline constexpr int kLabelWidth = 700;
inline constexpr int kLabelHeight = 28;

struct FormLabel {
    std::string_view text;
    int x = 0;
    int y = 0;
    Rgb colour;
};

inline constexpr int kStatusLineX = 28;
inline constexpr int kStatusLineY = 250;

// The fixed labels and then the status line with `status`.
std::array<FormLabel, 5> form_labels(std::string_view status);

inline constexpr std::string_view kBadIdText = "Enter the 10 digit id";
inline constexpr std::string_view kShortPasswordText = "Password is too short";
inline constexpr std::size_t kMinPasswordBytes = 8;

// Edit fields are read into a buffer of this many UTF-16 units, terminator included.
inline constexpr std::size_t kFieldBufferUnits = 128;

// The positions and sizes above are for a screen of 96 DPI; on a screen of another DPI the
// Win32 window scales each by dpi / 96.
inline constexpr unsigned kBaseDpi = 96;

// value * dpi / 96, rounded to the nearest integer with halves away from zero (as MulDiv).
int scale_for_dpi(int value, unsigned dpi);
FormRect scale_for_dpi(const FormRect& rect, unsigned dpi);

// The CONNECT text acts as a button over x 28..179, y 200..235 (client pixels at 96 DPI).
bool hits_connect_button(int x, int y, unsigned dpi = kBaseDpi);

// The password field shows one of these for every character typed.
inline constexpr std::string_view kPasswordMask = "\u2022";

// An edit field's text as the form uses it: at most kFieldBufferUnits - 1 units, unpaired
// surrogates replaced by U+FFFD, leading and trailing white space removed.
std::string field_text(std::u16string_view units);

struct ConnectRequest {
    std::uint64_t host_id = 0;
    std::string password;
};

// The ID is checked before the password, so a bad ID is reported even when the password is too
// short as well. On failure, the status text to show. Both texts are trimmed here too.
std::expected<ConnectRequest, std::string_view> check_connect(std::string_view id_text,
                                                              std::string_view password_text);

}  // namespace kestrum::viewer
