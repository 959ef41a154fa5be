#include "relay/attempt_limiter.hpp"

namespace kestrum::tools::relay {

bool AttemptLimiter::allow(const asio::ip::address& source, Clock::time_point now) {
    // Addresses that went quiet are dropped now and then, so the map stays as small as the
    // set of recently active sources.
    if (++calls_since_sweep_ >= 256) {
        forget_expired(now);
    }
    auto& times = attempts_[source];
    while (!times.empty() && now - times.front() >= window_) {
        times.pop_front();
    }
    if (times.size() >= limit_) {
        return false;
    }
    times.push_back(now);
    return true;
}

void AttemptLimiter::forget_expired(Clock::time_point now) {
    calls_since_sweep_ = 0;
    for (auto it = attempts_.begin(); it != attempts_.end();) {
        if (it->second.empty() || now - it->second.back() >= window_) {
            it = attempts_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kestrum::tools::relay
