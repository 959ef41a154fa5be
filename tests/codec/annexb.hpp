#pragma once

// Cuts an H.264 Annex B byte stream into access units for tests and benchmarks, and finds
// the test streams.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrum::codec::testing {

using Bytes = std::vector<std::uint8_t>;

struct NalUnit {
    std::size_t start = 0;  // offset of the start code
    std::size_t end = 0;    // offset past the last byte
    std::uint8_t type = 0;
    bool first_slice = false;  // a slice whose first_mb_in_slice is 0
};

inline std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> stream) {
    std::vector<NalUnit> units;
    std::size_t i = 0;
    auto next_start = [&](std::size_t from, std::size_t& code_length) -> std::size_t {
        for (std::size_t p = from; p + 3 <= stream.size(); ++p) {
            if (stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1) {
                const bool four = p > from && stream[p - 1] == 0;
                code_length = four ? 4 : 3;
                return four ? p - 1 : p;
            }
        }
        code_length = 0;
        return stream.size();
    };
    std::size_t code_length = 0;
    i = next_start(0, code_length);
    while (i < stream.size()) {
        const std::size_t header = i + code_length;
        std::size_t following_length = 0;
        const std::size_t next = next_start(header, following_length);
        NalUnit unit{i, next, 0, false};
        if (header < stream.size()) {
            unit.type = stream[header] & 0x1f;
            // first_mb_in_slice is ue(v); a leading 1 bit means 0.
            unit.first_slice = (unit.type == 1 || unit.type == 5) && header + 1 < stream.size() &&
                               (stream[header + 1] & 0x80) != 0;
        }
        units.push_back(unit);
        i = next;
        code_length = following_length;
    }
    return units;
}

// Groups NAL units into access units: a new one starts at a delimiter, parameter set or SEI
// after a picture's slices, or at the first slice of the next picture.
inline std::vector<Bytes> split_access_units(std::span<const std::uint8_t> stream) {
    std::vector<Bytes> access_units;
    bool picture_seen = false;
    for (const NalUnit& unit : split_nal_units(stream)) {
        const bool vcl = unit.type == 1 || unit.type == 5;
        const bool opens = unit.type == 9 || unit.type == 7 || unit.type == 8 || unit.type == 6;
        if (access_units.empty() || (picture_seen && (opens || (vcl && unit.first_slice)))) {
            access_units.emplace_back();
            picture_seen = false;
        }
        picture_seen = picture_seen || vcl;
        Bytes& au = access_units.back();
        au.insert(au.end(), stream.begin() + static_cast<std::ptrdiff_t>(unit.start),
                  stream.begin() + static_cast<std::ptrdiff_t>(unit.end));
    }
    return access_units;
}

// The folder the stream script wrote into, from KESTRUM_TESTDATA.
inline std::optional<std::filesystem::path> test_data_dir() {
    const char* dir = std::getenv("KESTRUM_TESTDATA");
    if (dir == nullptr || *dir == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(dir);
}

inline std::optional<Bytes> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The access units of a test stream; nothing when the stream is not there.
inline std::optional<std::vector<Bytes>> load_stream(const std::string& name) {
    auto dir = test_data_dir();
    if (!dir) {
        return std::nullopt;
    }
    auto bytes = read_file(*dir / name);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    return split_access_units(*bytes);
}

}  // namespace kestrum::codec::testing
