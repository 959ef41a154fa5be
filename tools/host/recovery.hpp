#pragma once

// How the host answers FrameLost. The viewer's FrameLost names no frame, and it sends one
// per loss it notices, so every FrameLost must be answered unless it can only concern frames
// sent before the last recovery: one that arrives sooner after the recovery went out than the
// shortest round trip. The rest are answered with at most one recovery per
// recovery interval (the round trip estimate with a floor); a FrameLost that comes sooner
// waits for the interval to pass instead of being forgotten.
//
// The parity share for forward error correction follows the FrameLost rate in auto mode.

#include <chrono>
#include <cstdint>
#include <optional>

#include "options.hpp"
#include "protocol/parity.hpp"

namespace kestrum::tools {

using RecoveryClock = std::chrono::steady_clock;

inline constexpr RecoveryClock::duration kRecoveryFloor = std::chrono::milliseconds(100);

// The viewer pings every second, so when nothing has come from it for kViewerQuietLimit the
// way to it is most likely down, and the pictures sent meanwhile are lost. Its FrameLost for
// them would wait behind TCP's backed-off retransmissions for seconds after the way is back
// (after an 8 s outage, until 12.6 s), with the picture broken all that time. So while the
// viewer is quiet a key frame goes out every kQuietKeyPeriod, and the first one through
// repairs the picture.
inline constexpr RecoveryClock::duration kViewerQuietLimit = std::chrono::seconds(3);
inline constexpr RecoveryClock::duration kQuietKeyPeriod = std::chrono::seconds(1);

class RecoveryPolicy {
  public:
    explicit RecoveryPolicy(RecoveryClock::duration frame_period) : frame_period_(frame_period) {}

    // The relay connection's smoothed round trip and its variation, when known.
    void set_round_trip(std::chrono::microseconds round_trip, std::chrono::microseconds variation);

    void frame_lost(RecoveryClock::time_point now);
    // Anything came from the viewer.
    void viewer_heard(RecoveryClock::time_point now) { last_heard_ = now; }
    // Asked before each frame is encoded: true when it should be a recovery (a key frame).
    bool recover_now(RecoveryClock::time_point now);
    // A frame that decodes on its own went out, asked for or not.
    void key_frame_sent(RecoveryClock::time_point now);

    RecoveryClock::duration interval() const;

    std::uint64_t frames_lost() const { return frames_lost_; }
    std::uint64_t recoveries() const { return recoveries_; }
    std::uint64_t let_pass() const { return let_pass_; }
    // Key frames sent because the viewer was quiet.
    std::uint64_t quiet_keys() const { return quiet_keys_; }

  private:
    RecoveryClock::duration frame_period_;
    RecoveryClock::duration round_trip_{};
    RecoveryClock::duration shortest_round_trip_{};
    std::optional<RecoveryClock::time_point> last_key_;
    std::optional<RecoveryClock::time_point> last_heard_;
    bool pending_ = false;
    std::uint64_t frames_lost_ = 0;
    std::uint64_t recoveries_ = 0;
    std::uint64_t let_pass_ = 0;
    std::uint64_t quiet_keys_ = 0;
};

class FecPolicy {
  public:
    explicit FecPolicy(FecSetting setting) : setting_(setting) {}

    protocol::ParityShare share(bool key) const;
    void frame_lost() { ++losses_; }
    // Called once per frame sent; moves the auto share once a second.
    void frame_sent(RecoveryClock::time_point now);

    unsigned percent() const;

  private:
    FecSetting setting_;
    // Auto starts with a little parity, for the session's first key frame above all, and
    // drops it after a quiet spell.
    std::size_t level_ = 1;
    std::uint32_t losses_ = 0;
    std::uint32_t frames_ = 0;
    unsigned quiet_periods_ = 0;
    std::optional<RecoveryClock::time_point> period_start_;
};

// TCP_INFO's smoothed round trip and variation of a connected TCP socket.
struct RoundTrip {
    std::chrono::microseconds smoothed{};
    std::chrono::microseconds variation{};
};
std::optional<RoundTrip> tcp_round_trip(int socket);

}  // namespace kestrum::tools
