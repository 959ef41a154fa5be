#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>

namespace kestrum::tools {

// One JSON object per line for each pointer and key event a viewer sends, flushed at once so
// that a reader of the file sees every event as it happens.
class InputLog {
  public:
    // "-" is standard output.
    static std::expected<InputLog, std::string> open(const std::string& target);

    void pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons, std::int16_t wheel);
    void key(std::uint16_t scan, std::uint8_t flags);

  private:
    struct Close {
        bool owned;
        void operator()(std::FILE* file) const {
            if (owned) {
                std::fclose(file);
            }
        }
    };

    explicit InputLog(std::unique_ptr<std::FILE, Close> file) : file_(std::move(file)) {}
    void write_line(const std::string& line);

    std::unique_ptr<std::FILE, Close> file_;
};

std::string pointer_json(std::uint16_t x, std::uint16_t y, std::uint8_t buttons,
                         std::int16_t wheel);
std::string key_json(std::uint16_t scan, std::uint8_t flags);

}  // namespace kestrum::tools
