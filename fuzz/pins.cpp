// The viewer's pins file, read back from a temporary file holding the input.

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/hex.hpp"
#include "fuzz.hpp"
#include "viewer/store.hpp"

namespace kestrum::fuzz {

namespace {

const std::filesystem::path& pins_path() {
    // Made on the first call and kept for the life of the process, so all inputs reuse one folder
    // and one file. mkdtemp writes the final name over the X characters, which is why it gets the
    // string's own buffer.
    static const std::filesystem::path path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "kestrum-fuzz-pins-XXXXXX");
        check(::mkdtemp(folder.data()) != nullptr, "temporary folder");
        return std::filesystem::path(folder) / viewer::kPinsFileName;
    }();
    return path;
}

struct RemoveFolder {
    ~RemoveFolder() {
        // The overload taking an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(pins_path().parent_path(), ignored);
    }
};

}  // namespace

std::vector<Input> seeds() {
    // Mixes upper and lower case keys, both line endings, stray spaces, an empty line and a short
    // ID. The last key has 63 digits instead of 64 and no newline after it.
    const std::string text =
        "1234567890 " + std::string(64, 'a') + "\n" +
        "9876543210 00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\r\n" +
        "bad line\n\n  1111111111   " + std::string(64, '0') + "  \n" + "12345 " +
        std::string(64, 'f') + "\n" + "2222222222 " + std::string(63, '1');
    return {Input(text.begin(), text.end()), Input{0xef, 0xbb, 0xbf, '1'}, Input{0xc3, 0x28}};
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum;
    // The path first, so that it is destroyed after the folder has been removed.
    const auto& path = fuzz::pins_path();
    static fuzz::RemoveFolder cleanup;
    {
        // Truncation removes the tail of a longer earlier input. The block closes the stream,
        // which flushes it, before load_pins opens the file.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        fuzz::check(file.good(), "temporary pins file written");
    }
    auto pins = viewer::load_pins(path);
    if (!pins) {
        return 0;
    }
    // Keys may be written in either case, so the search runs over a lower-case copy.
    std::string lower(reinterpret_cast<const char*>(data), size);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Searching for substrings shows only that the digits occur somewhere in the input, not that
    // an ID and its key shared a line. Leading zeros do no harm: 0012 still contains 12.
    for (const auto& [host_id, key] : *pins) {
        fuzz::check(lower.find(std::to_string(host_id)) != std::string::npos,
                    "a pinned host ID comes from the file");
        fuzz::check(lower.find(common::hex_encode(key)) != std::string::npos,
                    "a pinned key comes from the file");
    }
    return 0;
}
