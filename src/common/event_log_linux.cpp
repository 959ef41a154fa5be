/*
 * Queues log lines from any thread and passes them to the sink on one background thread. Callers
 * hold the mutex just long enough to append to State's queue, while run() takes out everything
 * queued and calls the sink with the mutex released. The counters queued and written let flush()
 * know when its lines are through, and repeats remembers which events were already shown in a
 * second. Logger and thread share ownership of State, so a blocked sink can outlast the logger.
 */
#include "common/event_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace kestrum::common {

namespace {

// The time is taken when the line is logged, so a stalled sink does not shift it.
struct Entry {
    LogClock::time_point when;
    std::string line;
};

// The second in which an event was last shown, and how many repeats have been held back since.
struct Repeats {
    std::int64_t second;
    std::uint64_t suppressed = 0;
};

std::int64_t whole_second(LogClock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

// The mutex guards everything here except sink and capacity. Those are set once, and sink is
// called only by run().
struct EventLogger::State {
    State(LogSink sink_in, std::size_t capacity_in)
        : sink(std::move(sink_in)), capacity(capacity_in) {}

    // Called with the mutex held.
    void push(LogClock::time_point when, std::string line) {
        // A full queue refuses the newest line and keeps the older ones. A refused line does not
        // raise queued, otherwise flush() would wait for a line that never reaches the sink.
        if (queue.size() >= capacity) {
            ++dropped;
            return;
        }
        queue.push_back(Entry{when, std::move(line)});
        ++queued;
        wake.notify_one();
    }

    // Summaries of the seconds that are over; with the mutex held.
    void close_seconds(LogClock::time_point now, bool all) {
        const std::int64_t current = whole_second(now);
        for (auto it = repeats.begin(); it != repeats.end();) {
            // The current second stays open because more repeats may come. At 12.3 s an entry for
            // second 11 is closed and one for second 12 is kept.
            if (!all && it->second.second >= current) {
                ++it;
                continue;
            }
            if (it->second.suppressed > 0) {
                push(now, it->first.second + " from " + it->first.first + ": " +
                              std::to_string(it->second.suppressed) +
                              " more in the same second not shown");
            }
            // Erased even without repeats, so the map does not grow with every source and event
            // ever seen.
            it = repeats.erase(it);
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // The one-second limit matters when nothing is logged: without it the summary of a
            // source gone quiet would wait for the next line.
            wake.wait_for(lock, std::chrono::seconds(1),
                          [&] { return stopping || !queue.empty() || dropped > reported_drops; });
            // Runs before the queue is emptied, so the summaries join this batch. When stopping,
            // the current second is closed as well.
            close_seconds(LogClock::now(), stopping);
            // The lines that made it into the queue came before the ones dropped.
            std::vector<Entry> batch;
            while (!queue.empty()) {
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            if (dropped > reported_drops) {
                // Goes straight into the batch, since the queue's limit must not drop the report
                // of drops. queued is raised by hand because written will count this entry too.
                batch.push_back(
                    Entry{LogClock::now(), "log: " + std::to_string(dropped - reported_drops) +
                                               " lines dropped while the output was stalled"});
                reported_drops = dropped;
                ++queued;
            }
            // Ends only on a pass that found nothing to write. Lines queued while the last batch
            // was at the sink therefore get another pass.
            const bool stop_now = stopping && batch.empty();
            if (stop_now) {
                finished = true;
                done.notify_all();
                return;
            }
            // Writers can go on queuing while the sink blocks. The batch is local, so reading it
            // needs no mutex.
            lock.unlock();
            for (const Entry& entry : batch) {
                if (sink) {
                    sink(entry.when, entry.line);
                }
            }
            lock.lock();
            // Raised only after the sink has returned for the whole batch, so flush() cannot
            // finish in the middle of one.
            written += batch.size();
            done.notify_all();
        }
    }

    LogSink sink;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<Entry> queue;
    std::map<std::pair<std::string, std::string>, Repeats> repeats;
    std::uint64_t queued = 0;   // lines ever queued, drop reports included
    std::uint64_t written = 0;  // of those, handed to the sink
    std::uint64_t dropped = 0;
    std::uint64_t reported_drops = 0;
    bool stopping = false;
    bool finished = false;
};

std::string utc_timestamp(LogClock::time_point when) {
    const std::time_t seconds = LogClock::to_time_t(when);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Padded to three digits, so that 45 ms reads .045 and not .45.
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
    return text;
}

LogSink stderr_sink(std::string prefix) {
    return [prefix = std::move(prefix)](LogClock::time_point when, std::string_view line) {
        std::string text = utc_timestamp(when);
        text += ' ';
        text += prefix;
        text += line;
        text += '\n';
        // The line is built whole and normally leaves in one write, which helps to keep lines of
        // several processes apart. The loop continues after a signal or a partial write.
        std::size_t offset = 0;
        while (offset < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + offset, text.size() - offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // The rest of the line is given up, as the log has nowhere to report its own
                // failure.
                return;
            }
            offset += static_cast<std::size_t>(n);
        }
    };
}

EventLogger::EventLogger(LogSink sink, std::size_t queue_lines)
    : state_(std::make_shared<State>(std::move(sink), queue_lines)) {
    // The thread captures its own shared_ptr rather than this, so the state lives on after a
    // detach.
    thread_ = std::thread([state = state_] { state->run(); });
}

EventLogger::~EventLogger() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_one();
    // Waiting releases the mutex, which run() needs to write the remaining lines and set finished.
    const bool finished =
        state_->done.wait_for(lock, std::chrono::seconds(2), [&] { return state_->finished; });
    lock.unlock();
    // A sink that stays blocked keeps its thread; the thread owns the state it uses.
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void EventLogger::write(std::string_view line) {
    const auto now = LogClock::now();
    std::lock_guard lock(state_->mutex);
    state_->push(now, std::string(line));
}

void EventLogger::write_from(std::string_view source, std::string_view event,
                             std::string_view line) {
    const auto now = LogClock::now();
    const std::int64_t second = whole_second(now);
    std::lock_guard lock(state_->mutex);
    // Leaves an existing entry untouched. Of three equal events in second 12 the first is written
    // and two are counted; the next one, in second 13, first queues "2 more" and then its own
    // line.
    auto [it, fresh] =
        state_->repeats.try_emplace({std::string(source), std::string(event)}, Repeats{second});
    if (!fresh && it->second.second == second) {
        ++it->second.suppressed;
        return;
    }
    // The thread may not have closed the old second yet. Doing it here puts the summary ahead of
    // the new line, and replacing the entry keeps it from being reported twice.
    if (!fresh) {
        if (it->second.suppressed > 0) {
            state_->push(now, std::string(event) + " from " + std::string(source) + ": " +
                                  std::to_string(it->second.suppressed) +
                                  " more in the same second not shown");
        }
        it->second = Repeats{second};
    }
    state_->push(now, std::string(line));
}

bool EventLogger::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // Lines queued after this point are not waited for. Called from the sink itself, this would
    // run into the limit, because written rises only after the sink returns.
    const std::uint64_t target = state_->queued;
    return state_->done.wait_for(lock, limit, [&] { return state_->written >= target; });
}

std::uint64_t EventLogger::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

}  // namespace kestrum::common
