#pragma once

// How long the host waits before it connects to the relay again. Failed attempts wait longer
// and longer. So does an identified connection that the relay ended soon after it came up:
// otherwise two hosts with the same key (two kestrum-host on one data folder) would take the ID
// from each other back to back, thousands of times a second. Only a connection that lasted
// is followed by an immediate new attempt, and it makes the waits start short again.

#include <chrono>

namespace kestrum::tools {

class ReconnectDelay {
  public:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kLongest{30};
    static constexpr std::chrono::seconds kSteady{10};

    // The relay could not be reached, or did not take the host: the wait before the next try.
    std::chrono::seconds after_failure();
    // An identified connection ended after `lasted`: no wait after a steady one.
    std::chrono::seconds after_loss(std::chrono::steady_clock::duration lasted);

  private:
    std::chrono::seconds next_ = kFirst;
};

}  // namespace kestrum::tools
