#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>

namespace kestrum::tools::relay {

// A sliding window per source address: at most `limit` allowed attempts within any `window`.
// Refused attempts are not recorded, so a flood does not lock an address out for longer than
// the window.
class AttemptLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    AttemptLimiter(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    bool allow(const asio::ip::address& source, Clock::time_point now = Clock::now());

    std::size_t tracked_addresses() const { return attempts_.size(); }

  private:
    void forget_expired(Clock::time_point now);

    std::size_t limit_;
    Clock::duration window_;
    std::map<asio::ip::address, std::deque<Clock::time_point>> attempts_;
    std::size_t calls_since_sweep_ = 0;
};

}  // namespace kestrum::tools::relay
