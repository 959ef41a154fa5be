#pragma once

// The programs' event log: one line per event, written by a thread of its own so that a slow
// or stalled output (a full pipe nobody reads) never holds up the caller. The queue is
// bounded; lines that do not fit are dropped and counted, and the count is written as soon
// as there is room again. Events that repeat from one source within a second are shown once,
// with the number of the others in a later line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kestrum::common {

using LogClock = std::chrono::system_clock;

// Receives each line (no trailing newline) with the time it was logged; may block.
using LogSink = std::function<void(LogClock::time_point when, std::string_view line)>;

// "2026-12-19T02:49:15.123Z" for the given time.
std::string utc_timestamp(LogClock::time_point when);

// Writes "TIME PREFIXline\n" to standard error in one write.
LogSink stderr_sink(std::string prefix = {});

class EventLogger {
  public:
    static constexpr std::size_t kDefaultQueueLines = 4096;

    explicit EventLogger(LogSink sink, std::size_t queue_lines = kDefaultQueueLines);
    // Writes what is queued, waiting for a stalled sink no longer than a moment.
    ~EventLogger();
    EventLogger(const EventLogger&) = delete;
    EventLogger& operator=(const EventLogger&) = delete;

    // Never blocks on the sink.
    void write(std::string_view line);
    // The same, but only the first `event` from `source` in each second is written; the
    // others are counted and summarised in one line once that second is over.
    void write_from(std::string_view source, std::string_view event, std::string_view line);

    // Waits until every line queued so far has reached the sink, at most `limit`.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::uint64_t dropped() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kestrum::common
