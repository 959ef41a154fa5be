#include "recovery.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace kestrum::tools {

namespace {

// Auto mode's parity shares, in percent of a frame's fragments.
constexpr std::array<unsigned, 7> kLevels = {0, 5, 10, 15, 20, 30, 40};
// Seconds without FrameLost before the share steps down.
constexpr unsigned kQuietPeriods = 10;

}  // namespace

void RecoveryPolicy::set_round_trip(std::chrono::microseconds round_trip,
                                    std::chrono::microseconds variation) {
    round_trip_ = round_trip + 4 * variation;
    shortest_round_trip_ = std::max(round_trip - variation, std::chrono::microseconds(0));
}

RecoveryClock::duration RecoveryPolicy::interval() const {
    // The recovery frame goes out on the next frame tick, the viewer notices a loss on the
    // frame after the lost one, and its FrameLost needs the way back.
    return std::max(kRecoveryFloor, round_trip_ + 2 * frame_period_);
}

void RecoveryPolicy::frame_lost(RecoveryClock::time_point now) {
    ++frames_lost_;
    // Only a FrameLost the viewer sent before the key frame reached it can be about older
    // frames alone: it comes back sooner than the shortest round trip after the key frame
    // went out. Any later one may be about the key frame itself (a viewer without parity
    // notices that at the key frame's last fragment, as soon as it notices a loss of the
    // frame before), and letting that pass would leave the picture broken for good.
    if (last_key_ && now - *last_key_ < shortest_round_trip_) {
        ++let_pass_;
        return;
    }
    if (pending_) {
        ++let_pass_;  // answered by the recovery already waiting
    }
    pending_ = true;
}

bool RecoveryPolicy::recover_now(RecoveryClock::time_point now) {
    if (last_heard_ && now - *last_heard_ >= kViewerQuietLimit &&
        (!last_key_ || now - *last_key_ >= kQuietKeyPeriod)) {
        ++quiet_keys_;
        return true;
    }
    if (!pending_ || (last_key_ && now - *last_key_ < interval())) {
        return false;
    }
    pending_ = false;
    ++recoveries_;
    return true;
}

void RecoveryPolicy::key_frame_sent(RecoveryClock::time_point now) {
    last_key_ = now;
}

unsigned FecPolicy::percent() const {
    switch (setting_.mode) {
        case FecMode::Off:
            return 0;
        case FecMode::Fixed:
            return setting_.percent;
        case FecMode::Auto:
            break;
    }
    return kLevels[level_];
}

protocol::ParityShare FecPolicy::share(bool key) const {
    const unsigned base = percent();
    if (base == 0) {
        return {};
    }
    // A lost key frame costs the most, so it gets more than the frames that follow it.
    if (key) {
        return {.percent = std::min(100u, base + 10), .minimum = 2};
    }
    return {.percent = base, .minimum = 1};
}

void FecPolicy::frame_sent(RecoveryClock::time_point now) {
    ++frames_;
    if (!period_start_) {
        period_start_ = now;
    }
    if (now - *period_start_ < std::chrono::seconds(1)) {
        return;
    }
    if (losses_ > 0) {
        // Several lost frames in a second call for more than one step.
        const std::size_t steps = losses_ * 20 > frames_ ? 2 : 1;
        level_ = std::min(level_ + steps, kLevels.size() - 1);
        quiet_periods_ = 0;
    } else if (++quiet_periods_ >= kQuietPeriods && level_ > 0) {
        --level_;
        quiet_periods_ = 0;
    }
    losses_ = 0;
    frames_ = 0;
    period_start_ = now;
}

std::optional<RoundTrip> tcp_round_trip(int socket) {
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return std::nullopt;
    }
    return RoundTrip{std::chrono::microseconds(info.tcpi_rtt),
                     std::chrono::microseconds(info.tcpi_rttvar)};
}

}  // namespace kestrum::tools
