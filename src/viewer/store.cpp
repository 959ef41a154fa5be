#include "viewer/store.hpp"

#include <charconv>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "protocol/crypto.hpp"
#include "viewer/dpapi.hpp"
#include "viewer/files.hpp"
#include "viewer/text.hpp"

namespace kestrum::viewer {

namespace {

StoreError os_error(std::string text, std::error_code code) {
    return StoreError{std::move(text), code};
}

std::filesystem::path key_file(const std::filesystem::path& dir) {
    return dir / kKeyFileName;
}

std::filesystem::path pins_file(const std::filesystem::path& dir) {
    return dir / kPinsFileName;
}

// Decimal digits with an optional leading plus sign, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For an unsigned type from_chars accepts no sign, so "-5" and "++5" fail. Digits must reach
    // the end of the text, which rejects "12x", and 18446744073709551616 (2^64) is out of range.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The first two fields of a line, split at runs of white space.
struct LineFields {
    std::string_view first;
    std::optional<std::string_view> second;
};

// For "42 ab cd", the space at position 2 closes "42", the one at 5 closes "ab", and the loop
// stops there, so the rest of the line is ignored.
LineFields first_two_fields(std::string_view line) {
    constexpr std::size_t kNone = std::string_view::npos;
    std::string_view fields[2];
    std::size_t found = 0;
    std::size_t field_start = kNone;
    std::size_t position = 0;
    while (position < line.size() && found < 2) {
        auto decoded = decode_utf8(line.substr(position));
        // A byte that does not decode counts as one non-space byte, so the position moves on in
        // every round.
        std::size_t length = decoded ? decoded->length : 1;
        bool space = decoded && is_white_space(decoded->value);
        if (space && field_start != kNone) {
            fields[found++] = line.substr(field_start, position - field_start);
            field_start = kNone;
        } else if (!space && field_start == kNone) {
            field_start = position;
        }
        position += length;
    }
    // A field that runs to the end of the line has no space to close it. A line of just "42" gets
    // its first field here and leaves the second empty.
    if (found < 2 && field_start != kNone) {
        fields[found++] = line.substr(field_start);
    }
    LineFields result{fields[0], std::nullopt};
    if (found == 2) {
        result.second = fields[1];
    }
    return result;
}

// Blank lines fail at the number and are skipped like malformed ones. When a host id appears
// twice, the later valid line wins, and the last line needs no newline.
PinMap parse_pins(std::string_view text) {
    PinMap pins;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        LineFields fields = first_two_fields(line);
        auto host_id = parse_decimal(fields.first);
        if (!host_id || !fields.second) {
            continue;
        }
        if (auto key = common::hex_decode_array<32>(*fields.second)) {
            pins.insert_or_assign(*host_id, *key);
        }
    }
    return pins;
}

// The map is ordered, so lines come out by ascending host id. Only its pairs are written: lines
// that parse_pins skipped, and anything after a key, do not survive a rewrite.
std::string format_pins(const PinMap& pins) {
    std::string text;
    for (const auto& [host_id, key] : pins) {
        text += std::to_string(host_id);
        text += ' ';
        text += common::hex_encode(key);
        text += '\n';
    }
    return text;
}

std::expected<void, StoreError> write_pins(const std::filesystem::path& dir, const PinMap& pins) {
    std::string text = format_pins(pins);
    auto bytes =
        protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = common::replace_file(pins_file(dir), bytes); !written) {
        return std::unexpected(os_error("cannot write host-pins.txt", written.error()));
    }
    return {};
}

std::expected<protocol::Identity, StoreError> read_identity(protocol::ByteView blob) {
    auto seed = unprotect(blob);
    if (!seed) {
        return std::unexpected(os_error("cannot unprotect viewer.key", seed.error()));
    }
    std::optional<protocol::Identity> identity;
    // The size is checked before copying because the target is a fixed-size array that a longer
    // seed would overrun.
    if (seed->size() == protocol::SecretSeed().size()) {
        protocol::SecretSeed bytes;
        std::copy(seed->begin(), seed->end(), bytes.begin());
        identity.emplace(protocol::Identity::from_secret(bytes));
        protocol::crypto::secure_zero(bytes);
    }
    // The unprotected seed is wiped whether or not its size was right, which is why the corrupt
    // case is reported only after this point.
    protocol::crypto::secure_zero(*seed);
    if (!identity) {
        return std::unexpected(StoreError{std::string(kCorruptIdentityText), {}});
    }
    return *identity;
}

std::expected<protocol::Identity, StoreError> create_identity(const std::filesystem::path& dir) {
    protocol::Identity identity = protocol::Identity::generate();
    auto blob = protect(identity.secret_bytes());
    if (!blob) {
        return std::unexpected(os_error("cannot protect the viewer key", blob.error()));
    }
    // The identity is returned only once its key is on disk; otherwise this run would use a key
    // that the next start could not load.
    if (auto written = common::replace_file(key_file(dir), *blob); !written) {
        return std::unexpected(os_error("cannot write viewer.key", written.error()));
    }
    return identity;
}

}  // namespace

std::string store_error_text(const StoreError& error) {
    if (!error.code) {
        return error.text;
    }
    return error.text + ": " + files::error_reason(error.code);
}

std::string store_open_failure_text(const std::filesystem::path& dir, const StoreError& error) {
    const std::u8string folder = dir.u8string();
    return "cannot open the key store in " + std::string(folder.begin(), folder.end()) + ": " +
           store_error_text(error);
}

std::expected<std::filesystem::path, StoreError> data_dir() {
    auto root = files::environment_path("APPDATA");
    if (!root) {
        root = files::fallback_data_root();
    }
    if (!root) {
        return std::unexpected(StoreError{std::string(kNoDataFolderText), {}});
    }
    return *root / "Kestrum";
}

std::expected<ViewerStore, StoreError> open_store(const std::filesystem::path& dir) {
    if (auto created = common::create_private_dir(dir); !created) {
        return std::unexpected(os_error("cannot create the data folder", created.error()));
    }
    auto blob = common::read_file(key_file(dir));
    if (!blob) {
        return std::unexpected(os_error("cannot read viewer.key", blob.error()));
    }
    // A missing key file reads as success with nothing inside, and only that leads to a new
    // identity. A failed read has already returned above, and a key that cannot be unprotected
    // comes back as an error.
    auto identity = *blob ? read_identity(**blob) : create_identity(dir);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    auto pins = load_pins(pins_file(dir));
    if (!pins) {
        return std::unexpected(pins.error());
    }
    return ViewerStore{dir, *identity, std::move(*pins)};
}

std::expected<PinMap, StoreError> load_pins(const std::filesystem::path& file) {
    auto contents = common::read_file(file);
    if (!contents) {
        return std::unexpected(os_error("cannot read host-pins.txt", contents.error()));
    }
    if (!*contents) {
        return PinMap{};
    }
    std::string_view text(reinterpret_cast<const char*>((*contents)->data()), (*contents)->size());
    // One malformed byte fails the whole load instead of costing a single line, so save_pin and
    // forget_pin leave such a file as it is.
    if (!is_valid_utf8(text)) {
        return std::unexpected(StoreError{"host-pins.txt is not UTF-8", {}});
    }
    return parse_pins(text);
}

void reload_pins(ViewerStore& store) {
    if (auto on_disk = load_pins(pins_file(store.dir))) {
        store.pins = std::move(*on_disk);
    }
}

std::expected<void, StoreError> save_pin(const std::filesystem::path& dir, PinMap& pins,
                                         std::uint64_t host_id, const protocol::PublicKey& key) {
    pins.insert_or_assign(host_id, key);
    // Start from what is on disk now rather than from `pins`, so that pins added (or removed)
    // by another viewer since this one started are kept as they are.
    auto on_disk = load_pins(pins_file(dir));
    // An unreadable file must not pass for an empty one: write_pins replaces the whole file, so
    // the other hosts' pins would be lost.
    if (!on_disk) {
        return std::unexpected(on_disk.error());
    }
    on_disk->insert_or_assign(host_id, key);
    return write_pins(dir, *on_disk);
}

std::expected<bool, StoreError> forget_pin(const std::filesystem::path& dir, PinMap& pins,
                                           std::uint64_t host_id) {
    bool removed = pins.erase(host_id) > 0;
    auto on_disk = load_pins(pins_file(dir));
    if (!on_disk) {
        return std::unexpected(on_disk.error());
    }
    if (on_disk->erase(host_id) == 0) {
        // With nothing to remove on disk the file is not rewritten, and the answer rests on the
        // map alone: true if the pin was only there, false if it was in neither.
        return removed;
    }
    if (auto written = write_pins(dir, *on_disk); !written) {
        // The pin is already gone from `pins` but still in the file, so a later reload_pins brings
        // it back.
        return std::unexpected(written.error());
    }
    return true;
}

}  // namespace kestrum::viewer
