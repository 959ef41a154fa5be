#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kestrum::tools {

struct Statistics {
    std::uint32_t fps = 0;
    std::uint32_t kbps = 0;
    std::uint32_t ms = 0;
};

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// One line each, newline included: the text itself or {"status":"..."}.
std::string status_line(std::string_view text, bool json);
// "N fps   N kbps   N ms" or {"fps":N,"kbps":N,"ms":N}.
std::string statistics_line(const Statistics& statistics, bool json);

// Writes lines as they come and flushes each, so that a reader on a pipe sees them at once.
class Reporter {
  public:
    Reporter(std::FILE* out, bool json) : out_(out), json_(json) {}

    void status(std::string_view text) { write(status_line(text, json_)); }
    void statistics(const Statistics& statistics) { write(statistics_line(statistics, json_)); }

  private:
    void write(const std::string& line);

    std::FILE* out_;
    bool json_;
};

}  // namespace kestrum::tools
