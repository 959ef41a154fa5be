#pragma once

// The ReceiveReports a host asks for with ReceiveReportsWanted: for each interval, what reached
// the viewer (bytes, frames completed and given up) and how much a queue on the way held the
// video back, so that the host can send no more than the way carries. Pure: the session core
// feeds it and sends what it makes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "desk/queue_delay.hpp"
#include "protocol/messages.hpp"

namespace kestrum::desk {

// The periods a host may ask for are taken within these bounds.
inline constexpr std::chrono::milliseconds kShortestReportPeriod{100};
inline constexpr std::chrono::milliseconds kLongestReportPeriod{2000};

class ReceiveReports {
  public:
    using Clock = std::chrono::steady_clock;

    // A ReceiveReportsWanted: a period of 0 stops the reports, any other is taken between the
    // bounds. A new period while reports run keeps the interval in progress, so its report
    // comes as soon as the new period has passed since the last one.
    void want(std::uint16_t period_ms);

    // Every datagram from the relay's UDP address, whatever it holds.
    void count_datagram(std::size_t bytes);
    // Every video datagram that opened, read at `arrival_ms` on the viewer's monotonic clock.
    // Counted also while no reports are wanted, so the delay has its past when they start.
    void count_video(std::uint32_t arrival_ms, std::uint32_t stamp);
    void count_frame();
    void count_lost_frame();

    // The report due at a tick, if one is. The first tick after reports are wanted starts the
    // first interval; each report covers the ticks' due instants since the one before.
    std::optional<protocol::ReceiveReport> on_tick(Clock::time_point due);

  private:
    void start_interval(Clock::time_point due);

    std::optional<Clock::duration> period_;
    std::optional<Clock::time_point> interval_start_;
    std::uint32_t bytes_ = 0;
    std::uint16_t frames_ = 0;
    std::uint16_t lost_frames_ = 0;
    QueueDelay delay_;
};

}  // namespace kestrum::desk
