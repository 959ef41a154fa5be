#include "scan_codes.hpp"

namespace kestrum::tools {

std::optional<std::uint16_t> evdev_key_of_scan_code(std::uint16_t scan, bool extended) {
    if (!extended) {
        // The evdev codes of the main block, the keypad and F1 to F12 are the set-1 codes
        // themselves; 0x54 to 0x56 and 0x59 to 0x7F have no key on a standard keyboard
        // except the ones listed.
        if (scan >= 0x01 && scan <= 0x53) {
            return scan;
        }
        switch (scan) {
            case 0x56:
                return 86;  // the key between left shift and Z
            case 0x57:
                return 87;  // F11
            case 0x58:
                return 88;  // F12
            default:
                return std::nullopt;
        }
    }
    switch (scan) {
        case 0x1C:
            return 96;  // keypad enter
        case 0x1D:
            return 97;  // right control
        case 0x35:
            return 98;  // keypad slash
        case 0x37:
            return 99;  // print screen
        case 0x38:
            return 100;  // right alt
        case 0x47:
            return 102;  // home
        case 0x48:
            return 103;  // up
        case 0x49:
            return 104;  // page up
        case 0x4B:
            return 105;  // left
        case 0x4D:
            return 106;  // right
        case 0x4F:
            return 107;  // end
        case 0x50:
            return 108;  // down
        case 0x51:
            return 109;  // page down
        case 0x52:
            return 110;  // insert
        case 0x53:
            return 111;  // delete
        case 0x5B:
            return 125;  // left meta
        case 0x5C:
            return 126;  // right meta
        case 0x5D:
            return 127;  // menu
        default:
            return std::nullopt;
    }
}

}  // namespace kestrum::tools
