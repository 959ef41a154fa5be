#include "rate_control.hpp"

#include <algorithm>
#include <cmath>

namespace kestrum::tools {

RateController::RateController(int ceiling)
    : ceiling_(std::max(ceiling, 1)),
      floor_(std::min(ceiling_, std::max(kLeastFloor, ceiling_ / kFloorShare))),
      bitrate_(ceiling_),
      lowest_(ceiling_),
      pushed_back_at_(ceiling_) {}

std::optional<int> RateController::receive_rate() const {
    std::uint64_t bytes = 0;
    std::uint64_t interval_ms = 0;
    for (const Sample& sample : samples_) {
        bytes += sample.bytes;
        interval_ms += sample.interval_ms;
    }
    if (interval_ms == 0) {
        return std::nullopt;
    }
    const double rate =
        static_cast<double>(bytes) * 8.0 * 1000.0 / static_cast<double>(interval_ms);
    return static_cast<int>(std::min(rate, 2'000'000'000.0));
}

void RateController::record(std::deque<Sent>& entries, std::size_t bytes,
                            RateClock::time_point now) {
    entries.push_back({now, bytes});
    while (now - entries.front().at > std::chrono::milliseconds(kRateWindowMs)) {
        entries.pop_front();
    }
}

std::optional<int> RateController::rate_of(const std::deque<Sent>& entries,
                                           RateClock::time_point now) {
    if (entries.empty()) {
        return std::nullopt;
    }
    const auto window = std::min<RateClock::duration>(now - entries.front().at,
                                                      std::chrono::milliseconds(kRateWindowMs));
    if (window < std::chrono::milliseconds(kReceiveReportPeriodMs)) {
        return std::nullopt;
    }
    std::uint64_t bytes = 0;
    for (const Sent& entry : entries) {
        if (now - entry.at <= std::chrono::milliseconds(kRateWindowMs)) {
            bytes += entry.bytes;
        }
    }
    const double seconds = std::chrono::duration<double>(window).count();
    return static_cast<int>(std::min(static_cast<double>(bytes) * 8.0 / seconds, 2'000'000'000.0));
}

void RateController::sent(std::size_t bytes, RateClock::time_point now) {
    record(sent_, bytes, now);
}

std::optional<int> RateController::send_rate(RateClock::time_point now) const {
    return rate_of(sent_, now);
}

void RateController::encoded(std::size_t bytes, bool key, RateClock::time_point now) {
    if (!key) {
        record(encoded_, bytes, now);
    }
}

int RateController::pacing_rate(RateClock::time_point now) const {
    const double made = kPacedShare * rate_of(encoded_, now).value_or(0);
    return std::max(bitrate_, static_cast<int>(made));
}

bool RateController::tells_of_a_queue(const protocol::ReceiveReport& report) {
    return report.queue_delay_ms != protocol::ReceiveReport::kUnknownDelay &&
           report.queue_delay_ms >= kCutDelayMs;
}

bool RateController::overloaded(const protocol::ReceiveReport& report,
                                RateClock::time_point now) const {
    const bool queued = tells_of_a_queue(report);
    // Frames lost and completed together are the frames of the interval.
    const auto heavy = [](std::uint32_t frames, std::uint32_t lost) {
        return lost >= 2 && 4u * lost >= frames + lost;
    };
    if (queued || !heavy(report.frames, report.frames_lost)) {
        return queued;
    }
    std::uint32_t frames = 0;
    std::uint32_t lost = 0;
    for (const Sample& sample : samples_) {
        frames += sample.frames;
        lost += sample.lost;
    }
    return heavy(frames, lost) || holds_back(now, kLossHeldBackShare);
}

bool RateController::holds_back(RateClock::time_point now, double share) const {
    const auto received = receive_rate();
    const auto sent = send_rate(now);
    return received && (!sent || *received < share * *sent);
}

std::uint16_t RateController::queue_delay(const protocol::ReceiveReport& report,
                                          RateClock::time_point now) {
    const std::uint16_t reported = report.queue_delay_ms;
    if (reported == protocol::ReceiveReport::kUnknownDelay) {
        return reported;
    }
    // The viewer's window has forgotten the shorter route, or the way got quicker again.
    standing_delay_ = std::min(standing_delay_, reported);
    const auto queued = static_cast<std::uint16_t>(reported - standing_delay_);
    if (queued < kCutDelayMs || report.frames_lost > 0) {
        high_delay_.reset();
        return queued;
    }
    // A delay that moved starts the watch again from where it is now (a queue that drained
    // into a longer route).
    if (high_delay_ &&
        (std::max(high_delay_->most, reported) - std::min(high_delay_->least, reported) >
         kSteadyDelaySpread)) {
        high_delay_.reset();
    }
    if (!high_delay_) {
        high_delay_ = HighDelay{now, cuts_, reported, reported};
        return queued;
    }
    high_delay_->least = std::min(high_delay_->least, reported);
    high_delay_->most = std::max(high_delay_->most, reported);
    if (now - high_delay_->since >= kSteadyDelayTime && cuts_ - high_delay_->cuts_before >= 2 &&
        !holds_back(now)) {
        standing_delay_ = high_delay_->least;
        high_delay_.reset();
        return static_cast<std::uint16_t>(reported - standing_delay_);
    }
    return queued;
}

double RateController::cut_factor(const protocol::ReceiveReport& judged) {
    if (!tells_of_a_queue(judged)) {
        return kCutFactor;
    }
    const double drain = 1.0 - static_cast<double>(judged.queue_delay_ms) /
                                   static_cast<double>(kDrainTime.count());
    return std::clamp(drain, kLeastCutFactor, kCutFactor);
}

double RateController::growth(RateClock::time_point now) {
    if (bitrate_ <= pushed_back_at_) {
        return kGrowthFactor;
    }
    if (!beyond_since_) {
        beyond_since_ = now;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *beyond_since_);
    const auto doublings = std::min<std::int64_t>(seconds.count(), kMostGrowthDoublings);
    return 1.0 + (kGrowthFactor - 1.0) * static_cast<double>(std::int64_t{1} << doublings);
}

bool RateController::has_room(const protocol::ReceiveReport& report,
                              RateClock::time_point now) const {
    return report.queue_delay_ms <= kRoomDelayMs && report.frames_lost == 0 &&
           (!last_cut_ || now - *last_cut_ >= kGrowthPause);
}

int RateController::on_report(const protocol::ReceiveReport& report, RateClock::time_point now) {
    ++reports_;
    samples_.push_back(
        {report.interval_ms, report.received_bytes, report.frames, report.frames_lost});
    // Keep the latest reports that cover the window, and no older ones.
    std::uint32_t covered = 0;
    for (const Sample& sample : samples_) {
        covered += sample.interval_ms;
    }
    while (samples_.size() > 1 && covered - samples_.front().interval_ms >= kRateWindowMs) {
        covered -= samples_.front().interval_ms;
        samples_.pop_front();
    }

    protocol::ReceiveReport judged = report;
    judged.queue_delay_ms = queue_delay(report, now);
    if (report.frames == 0 && report.frames_lost == 0) {
        // No frame ended, but the datagrams of one still coming (a key frame over a slow way)
        // tell of a queue, and where the way holds the stream back they are all there is to
        // go by: a report is due every 200 ms, a key frame through 300 kB/s takes 0.5 s, and
        // the queue a 16 Mbit/s stream builds meanwhile holds back the reports themselves.
        if (!tells_of_a_queue(judged) || !holds_back(now)) {
            return bitrate_;  // nothing came that could tell
        }
    }
    if (overloaded(judged, now)) {
        beyond_since_.reset();
        if (last_cut_ && now - *last_cut_ < kCutSpacing) {
            return bitrate_;  // the last cut has not had time to drain the queue
        }
        int basis = bitrate_;
        // Frames lost on the way, or much less arriving than was sent: the way is the limit,
        // and what gets through is what it carries.
        if (auto received = receive_rate();
            received && (report.frames_lost > 0 || holds_back(now))) {
            basis = std::min(basis, *received);
        }
        pushed_back_at_ = bitrate_;
        const double cut = cut_factor(judged) * static_cast<double>(basis);
        bitrate_ = std::max(floor_, static_cast<int>(cut));
        lowest_ = std::min(lowest_, bitrate_);
        last_cut_ = now;
        ++cuts_;
    } else if (has_room(judged, now)) {
        const double grown = std::ceil(growth(now) * static_cast<double>(bitrate_));
        bitrate_ = static_cast<int>(std::min(grown, static_cast<double>(ceiling_)));
    } else {
        beyond_since_.reset();
    }
    return bitrate_;
}

TokenBucket::TokenBucket(double rate, double depth, RateClock::time_point now)
    : rate_(rate), depth_(depth), tokens_(depth), last_(now) {}

void TokenBucket::set(double rate, double depth, RateClock::time_point now) {
    tokens(now);
    rate_ = rate;
    depth_ = depth;
    tokens_ = std::min(tokens_, depth_);
}

void TokenBucket::take(std::size_t bytes, RateClock::time_point now) {
    tokens(now);
    tokens_ -= static_cast<double>(bytes);
}

double TokenBucket::tokens(RateClock::time_point now) {
    if (now > last_) {
        tokens_ =
            std::min(depth_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }
    return tokens_;
}

namespace {

double bytes_a_second(int bitrate) {
    return static_cast<double>(std::max(bitrate, 1)) / 8.0;
}

double depth_for(double rate, RateClock::duration time, double least) {
    return std::max(least, rate * std::chrono::duration<double>(time).count());
}

}  // namespace

SendPacer::SendPacer(int bitrate, RateClock::time_point now)
    : bucket_(kPaceFactor * bytes_a_second(bitrate),
              depth_for(kPaceFactor * bytes_a_second(bitrate), kDepthTime, kLeastDepth), now) {}

void SendPacer::set_bitrate(int bitrate, RateClock::time_point now) {
    const double rate = kPaceFactor * bytes_a_second(bitrate);
    bucket_.set(rate, depth_for(rate, kDepthTime, kLeastDepth), now);
}

RateClock::duration SendPacer::take(std::size_t bytes, RateClock::time_point now) {
    bucket_.take(bytes, now);
    const double tokens = bucket_.tokens(now);
    if (tokens >= 0) {
        return {};
    }
    // In debt: the bytes go once the bucket has refilled to zero.
    return std::chrono::duration_cast<RateClock::duration>(
        std::chrono::duration<double>(-tokens / bucket_.rate()));
}

FrameBudget::FrameBudget(int bitrate, RateClock::time_point now)
    : bucket_(bytes_a_second(bitrate), depth_for(bytes_a_second(bitrate), kDepthTime, kLeastDepth),
              now) {}

void FrameBudget::set_bitrate(int bitrate, RateClock::time_point now) {
    const double rate = bytes_a_second(bitrate);
    bucket_.set(rate, depth_for(rate, kDepthTime, kLeastDepth), now);
}

bool FrameBudget::allows(RateClock::time_point now) {
    return bucket_.tokens(now) >= 0;
}

void FrameBudget::spent(std::size_t bytes, RateClock::time_point now) {
    bucket_.take(bytes, now);
}

}  // namespace kestrum::tools
