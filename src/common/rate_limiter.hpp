#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>

namespace kestrum::common {

// At most `limit` allowed attempts per key (a source address, say) within any `window`: a
// sliding window. Refused attempts are not recorded, so a flood does not lock a key out for
// longer than the window. Keys that went quiet are forgotten now and then, so the map stays as
// small as the set of recently active keys.
template <typename Key, typename Clock = std::chrono::steady_clock>
class RateLimiter {
  public:
    using TimePoint = typename Clock::time_point;

    RateLimiter(std::size_t limit, typename Clock::duration window)
        : limit_(limit), window_(window) {}

    bool allow(const Key& key, TimePoint now = Clock::now()) {
        if (++calls_since_sweep_ >= kSweepEvery) {
            forget_expired(now);
        }
        auto& times = attempts_[key];
        while (!times.empty() && now - times.front() >= window_) {
            times.pop_front();
        }
        if (times.size() >= limit_) {
            return false;
        }
        times.push_back(now);
        return true;
    }

    std::size_t tracked_keys() const { return attempts_.size(); }

  private:
    static constexpr std::size_t kSweepEvery = 256;

    void forget_expired(TimePoint now) {
        calls_since_sweep_ = 0;
        for (auto it = attempts_.begin(); it != attempts_.end();) {
            if (it->second.empty() || now - it->second.back() >= window_) {
                it = attempts_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::size_t limit_;
    typename Clock::duration window_;
    std::map<Key, std::deque<TimePoint>> attempts_;
    std::size_t calls_since_sweep_ = 0;
};

}  // namespace kestrum::common
