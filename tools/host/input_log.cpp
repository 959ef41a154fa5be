/*
 * Turns pointer and key events into JSON lines and writes them to a file or to standard output.
 * The text is built by free functions that touch no stream; the log's methods pass it to one
 * writer, which adds the newline and flushes.
 */
#include "input_log.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrum::tools {

std::string pointer_json(std::uint16_t x, std::uint16_t y, std::uint8_t buttons,
                         std::int16_t wheel) {
    return R"({"type":"pointer","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
           R"(,"buttons":)" + std::to_string(buttons) + R"(,"wheel":)" + std::to_string(wheel) +
           "}";
}

// Bit 0 of the flags is shown as released and bit 1 as extended, beside the raw number: flags 2
// gives released false and extended true.
std::string key_json(std::uint16_t scan, std::uint8_t flags) {
    const auto flag = [](bool set) { return set ? "true" : "false"; };
    return R"({"type":"key","scan":)" + std::to_string(scan) + R"(,"flags":)" +
           std::to_string(flags) + R"(,"released":)" + flag(flags & 1) + R"(,"extended":)" +
           flag(flags & 2) + "}";
}

std::expected<InputLog, std::string> InputLog::open(const std::string& target) {
    if (target == "-") {
        // The stream belongs to the process, so the deleter is told not to close it.
        return InputLog(std::unique_ptr<std::FILE, Close>(stdout, Close{false}));
    }
    // Append mode keeps the lines of earlier runs.
    std::FILE* file = std::fopen(target.c_str(), "a");
    if (file == nullptr) {
        return std::unexpected("cannot open " + target + ": " + std::strerror(errno));
    }
    return InputLog(std::unique_ptr<std::FILE, Close>(file, Close{true}));
}

void InputLog::pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons, std::int16_t wheel) {
    write_line(pointer_json(x, y, buttons, wheel));
}

void InputLog::key(std::uint16_t scan, std::uint8_t flags) {
    write_line(key_json(scan, flags));
}

void InputLog::write_line(const std::string& line) {
    std::fputs(line.c_str(), file_.get());
    std::fputc('\n', file_.get());
    std::fflush(file_.get());
}

}  // namespace kestrum::tools
