#include "desk/queue_delay.hpp"

#include <algorithm>

namespace kestrum::desk {
namespace {

std::int64_t signed_step(std::uint32_t from, std::uint32_t to) {
    return static_cast<std::int32_t>(to - from);
}

// Rounds towards minus infinity: an arrival before the first one lies in second -1.
std::int64_t second_of(std::int64_t ms) {
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::size_t slot_of(std::int64_t second) {
    constexpr auto slots = static_cast<std::int64_t>(kQueueDelayWindowSeconds);
    return static_cast<std::size_t>(((second % slots) + slots) % slots);
}

}  // namespace

void QueueDelay::add(std::uint32_t arrival_ms, std::uint32_t stamp) {
    const std::uint32_t raw_delay = arrival_ms - stamp;
    if (started_) {
        arrival_ += signed_step(last_arrival_ms_, arrival_ms);
        delay_ += signed_step(last_raw_delay_, raw_delay);
    }
    started_ = true;
    last_arrival_ms_ = arrival_ms;
    last_raw_delay_ = raw_delay;

    interval_least_ = std::min(interval_least_.value_or(delay_), delay_);
    const std::int64_t second = second_of(arrival_);
    newest_second_ = std::max(newest_second_, second);
    auto& slot = seconds_[slot_of(second)];
    if (!slot || slot->second < second) {
        slot = Second{second, delay_};
    } else if (slot->second == second) {
        slot->least = std::min(slot->least, delay_);
    }
    // A slot that holds a later second keeps it: this arrival is older than the whole window.
}

std::uint16_t QueueDelay::take() {
    if (!interval_least_) {
        return protocol::ReceiveReport::kUnknownDelay;
    }
    std::int64_t window_least = *interval_least_;
    for (const auto& slot : seconds_) {
        if (slot && newest_second_ - slot->second < kQueueDelayWindowSeconds) {
            window_least = std::min(window_least, slot->least);
        }
    }
    const std::int64_t queued = *interval_least_ - window_least;
    interval_least_.reset();
    return static_cast<std::uint16_t>(std::min<std::int64_t>(queued, kLargestQueueDelay));
}

}  // namespace kestrum::desk
