#include "desk/receive_reports.hpp"

#include <algorithm>
#include <limits>

namespace kestrum::desk {
namespace {

template <class Counter>
void add_saturating(Counter& counter, std::uint64_t amount) {
    constexpr std::uint64_t most = std::numeric_limits<Counter>::max();
    counter = static_cast<Counter>(std::min<std::uint64_t>(most, counter + amount));
}

}  // namespace

void ReceiveReports::want(std::uint16_t period_ms) {
    if (period_ms == 0) {
        period_.reset();
        interval_start_.reset();
        return;
    }
    period_ = std::clamp(std::chrono::milliseconds(period_ms), kShortestReportPeriod,
                         kLongestReportPeriod);
}

void ReceiveReports::count_datagram(std::size_t bytes) {
    add_saturating(bytes_, bytes);
}

void ReceiveReports::count_video(std::uint32_t arrival_ms, std::uint32_t stamp) {
    delay_.add(arrival_ms, stamp);
}

void ReceiveReports::count_frame() {
    add_saturating(frames_, 1);
}

void ReceiveReports::count_lost_frame() {
    add_saturating(lost_frames_, 1);
}

std::optional<protocol::ReceiveReport> ReceiveReports::on_tick(Clock::time_point due) {
    if (!period_) {
        return std::nullopt;
    }
    if (!interval_start_) {
        start_interval(due);
        return std::nullopt;
    }
    const auto interval = due - *interval_start_;
    if (interval < *period_) {
        return std::nullopt;
    }
    const auto interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
    const protocol::ReceiveReport report{
        .interval_ms = static_cast<std::uint16_t>(
            std::min<std::int64_t>(interval_ms.count(), std::numeric_limits<std::uint16_t>::max())),
        .received_bytes = bytes_,
        .frames = frames_,
        .frames_lost = lost_frames_,
        .queue_delay_ms = delay_.take()};
    start_interval(due);
    return report;
}

void ReceiveReports::start_interval(Clock::time_point due) {
    interval_start_ = due;
    bytes_ = 0;
    frames_ = 0;
    lost_frames_ = 0;
    (void)delay_.take();  // what came before belongs to no report
}

}  // namespace kestrum::desk
