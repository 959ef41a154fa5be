/*
 * Doubles the wait after each failure up to the cap (1, 2, 4, 8, 16, 30, 30 s); a connection of 10
 * s or more resets it.
 */
#include "reconnect_delay.hpp"

#include <algorithm>

namespace kestrum::tools {

std::chrono::seconds ReconnectDelay::after_failure() {
    const std::chrono::seconds wait = next_;
    next_ = std::min(next_ * 2, kLongest);
    return wait;
}

std::chrono::seconds ReconnectDelay::after_loss(std::chrono::steady_clock::duration lasted) {
    if (lasted >= kSteady) {
        next_ = kFirst;
        return std::chrono::seconds(0);
    }
    return after_failure();
}

}  // namespace kestrum::tools
