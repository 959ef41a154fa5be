#include "event_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace kestrum::tools {

void log_event(std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string line = std::string(stamp) + "." + std::to_string(1000 + millis).substr(1) +
                       "Z kestrum-host: " + std::string(text) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace kestrum::tools
