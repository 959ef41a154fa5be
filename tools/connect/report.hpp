#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::tools {

struct Latency {
    std::uint32_t p50 = 0;
    std::uint32_t p95 = 0;
    std::uint32_t p99 = 0;
};

struct Statistics {
    std::uint32_t fps = 0;
    std::uint32_t kbps = 0;
    std::uint32_t ms = 0;
    // Given in JSON only; the text form stays the window title's three figures.
    std::uint32_t lost = 0;            // frames given up in the last second
    std::uint32_t failed_decodes = 0;  // decoder calls that failed in the last second
    std::uint32_t decode_us = 0;       // mean decode time of a picture
    std::optional<Latency> latency{};  // capture to picture, when the host's stamps allow
};

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// One line each, newline included: the text itself or {"status":"..."}.
std::string status_line(std::string_view text, bool json);
// "N fps   N kbps   N ms" or
// {"fps":N,"kbps":N,"ms":N,"lost":N,"failed_decodes":N,"decode_ms":N.NN[,"latency_p50":N,
// "latency_p95":N,"latency_p99":N]}, the latency figures in milliseconds and only when known.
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
