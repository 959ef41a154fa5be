#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrum::tools::relay {

// Receives one finished line per event (no trailing newline).
using EventSink = std::function<void(std::string_view line)>;

// Writes each line to stderr, prefixed with the UTC time, in a single write.
EventSink stderr_sink();

class EventLog {
  public:
    explicit EventLog(EventSink sink) : sink_(std::move(sink)) {}

    void write(std::string_view line) const {
        if (sink_) {
            sink_(line);
        }
    }

  private:
    EventSink sink_;
};

}  // namespace kestrum::tools::relay
