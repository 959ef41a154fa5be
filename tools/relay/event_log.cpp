/*
 * Builds the stderr sink for event lines: each line gets the UTC time in front and a newline
 * behind, and goes out in one piece.
 */
#include "relay/event_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace kestrum::tools::relay {

namespace {

std::string utc_timestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // strftime returns 19 for a four-digit year, so the fraction starts right behind the seconds,
    // over the terminator; 7 ms becomes .007Z.
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
    return text;
}

}  // namespace

EventSink stderr_sink() {
    return [](std::string_view line) {
        std::string text = utc_timestamp();
        text += ' ';
        text += line;
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

}  // namespace kestrum::tools::relay
