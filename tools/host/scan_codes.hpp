#pragma once

#include <cstdint>
#include <optional>

namespace kestrum::tools {

// The evdev key code of a PC set-1 scan code as the viewer sends it (the 8-bit code, with the
// extended flag for keys that come with an E0 prefix). X servers on evdev number their key
// codes as the evdev code plus 8. Nothing for codes without a key.
std::optional<std::uint16_t> evdev_key_of_scan_code(std::uint16_t scan, bool extended);

}  // namespace kestrum::tools
