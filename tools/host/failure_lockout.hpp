#pragma once

#include <chrono>
#include <deque>

namespace kestrum::tools {

// Counts viewers that failed to prove the password. After `limit` failures within `window`,
// new viewers are turned away for `lockout`; the count starts afresh afterwards.
class FailureLockout {
  public:
    using Clock = std::chrono::steady_clock;

    FailureLockout(int limit = 5, Clock::duration window = std::chrono::minutes(1),
                   Clock::duration lockout = std::chrono::minutes(1))
        : limit_(limit), window_(window), lockout_(lockout) {}

    void record_failure(Clock::time_point now) {
        forget_before(now - window_);
        failures_.push_back(now);
        if (static_cast<int>(failures_.size()) >= limit_) {
            locked_until_ = now + lockout_;
            failures_.clear();
        }
    }

    bool is_locked(Clock::time_point now) const { return now < locked_until_; }

  private:
    void forget_before(Clock::time_point oldest) {
        while (!failures_.empty() && failures_.front() <= oldest) {
            failures_.pop_front();
        }
    }

    int limit_;
    Clock::duration window_;
    Clock::duration lockout_;
    std::deque<Clock::time_point> failures_;
    Clock::time_point locked_until_{};
};

}  // namespace kestrum::tools
