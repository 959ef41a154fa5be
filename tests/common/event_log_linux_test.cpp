#include "common/event_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kestrum::common {
namespace {

// A sink that blocks until released, as a pipe nobody reads does.
class StalledSink {
  public:
    LogSink sink() {
        return [this](LogClock::time_point, std::string_view line) {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [&] { return open_; });
            lines_.emplace_back(line);
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
    std::vector<std::string> lines_;
};

bool has_line(const std::vector<std::string>& lines, std::string_view text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(EventLogger, StalledOutputNeverBlocksAndDropsAreCounted) {
    StalledSink stalled;
    EventLogger log(stalled.sink(), 8);
    // Far more lines than the queue holds; every write returns while the sink is stuck.
    for (int i = 0; i < 1000; ++i) {
        log.write("event " + std::to_string(i));
    }
    // One batch may have left the queue before the sink stuck: at most twice the queue.
    EXPECT_GE(log.dropped(), 1000u - 16u);
    stalled.release();
    ASSERT_TRUE(log.flush());
    log.write("after");
    ASSERT_TRUE(log.flush());
    const auto lines = stalled.lines();
    EXPECT_EQ(lines.front(), "event 0");
    EXPECT_TRUE(has_line(lines, "lines dropped while the output was stalled"));
    EXPECT_EQ(lines.back(), "after");
    EXPECT_LE(lines.size(), 20u);
}

TEST(EventLogger, RepeatsFromOneSourceAreSummarised) {
    std::mutex mutex;
    std::vector<std::string> lines;
    {
        EventLogger log([&](LogClock::time_point, std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
        // The same second almost surely; a second boundary splits the burst in two at worst.
        for (int i = 0; i < 500; ++i) {
            log.write_from("192.0.2.1", "connect", "connect conn=" + std::to_string(i));
        }
        log.write_from("192.0.2.2", "connect", "connect from elsewhere");
        log.write_from("192.0.2.1", "refuse", "refuse of another kind");
        ASSERT_TRUE(log.flush());
    }
    std::lock_guard lock(mutex);
    EXPECT_LE(lines.size(), 6u);
    EXPECT_TRUE(has_line(lines, "connect conn=0"));
    EXPECT_TRUE(has_line(lines, "connect from elsewhere"));
    EXPECT_TRUE(has_line(lines, "refuse of another kind"));
    // The summary comes once the second is over, at the latest when the log closes.
    EXPECT_TRUE(has_line(lines, "connect from 192.0.2.1: "));
}

}  // namespace
}  // namespace kestrum::common
