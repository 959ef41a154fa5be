/*
 * Holds the form's arithmetic and text checks: clicks are tested against the scaled button, and
 * check_connect() trims its texts itself, so it also accepts text that has not been through
 * field_text().
 */
#include "viewer/form.hpp"

#include "protocol/identity.hpp"
#include "viewer/text.hpp"

namespace kestrum::viewer {

std::array<FormLabel, 5> form_labels(std::string_view status) {
    return {{
        {"KESTRUM", 28, 28, kAccentRgb},
        {"ID", 28, 64, kLabelRgb},
        {"PASSWORD", 28, 124, kLabelRgb},
        {"CONNECT", 28, 208, kAccentRgb},
        {status, kStatusLineX, kStatusLineY, kLabelRgb},
    }};
}

int scale_for_dpi(int value, unsigned dpi) {
    const long long product = static_cast<long long>(value) * dpi;
    const long long half = kBaseDpi / 2;
    // Division truncates towards zero, so half is added to the magnitude and the sign put back
    // later: 2 at 120 DPI is (240 + 48) / 96 = 3, and -2 gives -3.
    const long long magnitude = ((product < 0 ? -product : product) + half) / kBaseDpi;
    return static_cast<int>(product < 0 ? -magnitude : magnitude);
}

FormRect scale_for_dpi(const FormRect& rect, unsigned dpi) {
    return {scale_for_dpi(rect.x, dpi), scale_for_dpi(rect.y, dpi), scale_for_dpi(rect.width, dpi),
            scale_for_dpi(rect.height, dpi)};
}

bool hits_connect_button(int x, int y, unsigned dpi) {
    return scale_for_dpi(kConnectButtonRect, dpi).contains(x, y);
}

std::string field_text(std::u16string_view units) {
    // The cut to 127 units comes before trimming, so leading spaces use up room, and a surrogate
    // pair split by the cut ends in U+FFFD.
    units = units.substr(0, kFieldBufferUnits - 1);
    return std::string(trim_white_space(utf8_from_utf16(units)));
}

std::expected<ConnectRequest, std::string_view> check_connect(std::string_view id_text,
                                                              std::string_view password_text) {
    auto host_id = protocol::parse_host_id(trim_white_space(id_text));
    if (!host_id) {
        return std::unexpected(kBadIdText);
    }
    std::string_view password = trim_white_space(password_text);
    // The length is in UTF-8 bytes, not characters: four two-byte characters are enough.
    if (password.size() < kMinPasswordBytes) {
        return std::unexpected(kShortPasswordText);
    }
    return ConnectRequest{*host_id, std::string(password)};
}

}  // namespace kestrum::viewer
