#pragma once

// The host's bitrate, following what reaches the viewer. The viewer reports every few hundred
// milliseconds how many bytes and frames came in, how many frames it gave up, and how far the
// least one-way delay of the interval lies above the least it has seen lately (the waiting time
// a queue on the way adds). A standing queue or heavy frame loss cuts the bitrate below what
// arrives; a quiet way lets it grow back slowly, never above the ceiling it was started with.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "protocol/messages.hpp"

namespace kestrum::tools {

using RateClock = std::chrono::steady_clock;

// How often the host asks the viewer for a report.
inline constexpr std::uint16_t kReceiveReportPeriodMs = 200;

class RateController {
  public:
    // A queue delay from which the way counts as overloaded, and up to which it has room.
    static constexpr std::uint16_t kCutDelayMs = 50;
    static constexpr std::uint16_t kRoomDelayMs = 20;
    static constexpr double kCutFactor = 0.85;
    // A queue of Q ms in front of a way of capacity C holds Q x C; a stream cut to
    // (1 - Q / kDrainTime) x C drains it within kDrainTime. A cut goes that deep where the
    // queue is longer than 0.85 leaves room for (300 ms), to a quarter at most: a queue of
    // seconds (a first second at the ceiling into a way of 2 Mbit/s, an unbounded queue)
    // would otherwise drain at 0.15 x C, over tens of seconds, while its own delay holds back
    // the reports that tell of it. Shorter queues keep the cut of 0.85: deeper cuts there
    // drained nothing faster that mattered and left the way a fifth emptier.
    static constexpr std::chrono::milliseconds kDrainTime{2000};
    static constexpr double kLeastCutFactor = 0.25;
    static constexpr double kGrowthFactor = 1.04;
    static constexpr auto kCutSpacing = std::chrono::milliseconds(400);
    static constexpr auto kGrowthPause = std::chrono::seconds(1);
    // Past the bitrate at which the way last pushed back, the way has got wider (a download
    // beside the stream has ended): the growth doubles each second of room in a row there,
    // to 16 % a report, so that 1 Mbit/s is back at 16 Mbit/s in some 5 s rather than 14.
    static constexpr int kMostGrowthDoublings = 2;
    // The receive rate is taken over this much of the latest reports.
    static constexpr std::uint32_t kRateWindowMs = 1000;
    static constexpr int kLeastFloor = 100'000;
    static constexpr int kFloorShare = 40;  // the floor is at least a fortieth of the ceiling
    // The way holds the stream back when frames are lost or less than this share of what was
    // sent arrives; only then is a cut taken from the receive rate. A still screen sends far
    // less than its bitrate, and a cut from that would drop the bitrate to the floor on one
    // delay spike (a Wi-Fi link that stalls for a few hundred milliseconds), and the growth
    // back to the ceiling would take many seconds of poor pictures once things move.
    static constexpr double kHeldBackShare = 0.9;
    // Frames lost cut where a quarter of the frames of the latest reports (a second of them)
    // are lost, or where less than this share of what was sent arrives. A link that fades now
    // and then for 60 ms loses four frames of a 200 ms report, a third of them, and a tenth of
    // the bytes, and cutting for it does not make the next fade smaller; a queue that overflows
    // spreads its losses over most frames, or holds back far more.
    static constexpr double kLossHeldBackShare = 0.75;
    // A queue of this stream's making drains once the stream is cut below what the way
    // carries: at 0.85 and 0.72 of a bitrate at the way's capacity, a 150 ms queue is gone
    // within 800 ms. A delay that stays within kSteadyDelaySpread of where it was through that
    // long and at least two cuts, with nothing lost and what was sent arriving, is the way's own
    // (a route that changed for good, which the viewer's 30 s window would otherwise take for a
    // queue until it has forgotten the shorter route), and from then on counts as no queue.
    static constexpr auto kSteadyDelayTime = std::chrono::milliseconds(800);
    static constexpr std::uint16_t kSteadyDelaySpread = 20;

    explicit RateController(int ceiling);

    // Takes one report that arrived at `now`; returns the bitrate from then on.
    int on_report(const protocol::ReceiveReport& report, RateClock::time_point now);
    // Records the bytes of the datagrams the host has just sent (records, before the relay's
    // header), so that a cut can tell a way that holds back part of the stream from a stream
    // that is only smaller than its bitrate.
    void sent(std::size_t bytes, RateClock::time_point now);

    int bitrate() const { return bitrate_; }
    int ceiling() const { return ceiling_; }
    int floor() const { return floor_; }
    // Bits per second over the latest reports; nothing before the first report with an
    // interval.
    std::optional<int> receive_rate() const;
    // Bits per second the host sent over the last kRateWindowMs; nothing before anything was
    // sent for at least one report period.
    std::optional<int> send_rate(RateClock::time_point now) const;

    // Records a frame the encoder made, of `bytes`.
    void encoded(std::size_t bytes, bool key, RateClock::time_point now);
    // The rate the stream's datagrams are paced from (at twice it): the bitrate, or where more,
    // kPacedShare of what the encoder made over the last second in frames other than key
    // frames. At a low bitrate the encoder makes more than it is asked for (a 1920x1080
    // desktop some 0.8 Mbit/s at a 0.4 Mbit/s floor); paced from the bitrate alone, the rest
    // would wait in the host, and that wait reads at the viewer as a queue on the way that
    // keeps the bitrate at the floor, however wide the way. Key frames are left out, so that
    // a run of them (each FrameLost brings one) does not speed up the pacing of the next.
    int pacing_rate(RateClock::time_point now) const;
    static constexpr double kPacedShare = 0.75;

    // For the session's figures.
    std::uint64_t reports() const { return reports_; }
    std::uint64_t cuts() const { return cuts_; }
    int lowest() const { return lowest_; }
    // The reported delay taken as the way's own and left out of the queue delay.
    std::uint16_t standing_delay() const { return standing_delay_; }

  private:
    struct Sample {
        std::uint32_t interval_ms = 0;
        std::uint32_t bytes = 0;
        std::uint32_t frames = 0;
        std::uint32_t lost = 0;
    };
    struct Sent {
        RateClock::time_point at;
        std::size_t bytes = 0;
    };

    // A queue delay of kCutDelayMs or more (and not unknown).
    static bool tells_of_a_queue(const protocol::ReceiveReport& report);
    bool overloaded(const protocol::ReceiveReport& report, RateClock::time_point now) const;
    static void record(std::deque<Sent>& entries, std::size_t bytes, RateClock::time_point now);
    static std::optional<int> rate_of(const std::deque<Sent>& entries, RateClock::time_point now);
    bool has_room(const protocol::ReceiveReport& report, RateClock::time_point now) const;
    // The factor of a cut for a report whose queue delay is judged.
    static double cut_factor(const protocol::ReceiveReport& judged);
    // The factor of the next growth.
    double growth(RateClock::time_point now);
    // Less than `share` of what was sent over the last second arrived, or nothing tells what
    // was sent.
    bool holds_back(RateClock::time_point now, double share = kHeldBackShare) const;
    // The report's queue delay less the standing delay, after following the standing delay
    // down to the reported one and up to a delay that cuts do not move.
    std::uint16_t queue_delay(const protocol::ReceiveReport& report, RateClock::time_point now);

    int ceiling_;
    int floor_;
    int bitrate_;
    int lowest_;
    std::deque<Sample> samples_;
    std::deque<Sent> sent_;
    std::deque<Sent> encoded_;  // frames other than key frames
    std::optional<RateClock::time_point> last_cut_;
    // The bitrate before the latest cut, and since when the bitrate has grown past it with
    // room in every report.
    int pushed_back_at_;
    std::optional<RateClock::time_point> beyond_since_;
    // Reports in a row that were overloaded by their delay alone, since the first of them.
    struct HighDelay {
        RateClock::time_point since;
        std::uint64_t cuts_before = 0;
        std::uint16_t least = 0;  // reported, standing delay included
        std::uint16_t most = 0;
    };
    std::optional<HighDelay> high_delay_;
    std::uint16_t standing_delay_ = 0;
    std::uint64_t reports_ = 0;
    std::uint64_t cuts_ = 0;
};

// Bytes that come back at a steady rate, up to a depth; what is taken beyond them is a debt
// that the rate pays back.
class TokenBucket {
  public:
    TokenBucket(double rate, double depth, RateClock::time_point now);

    // A new rate (bytes a second) and depth from `now`; what the bucket holds stays, up to the
    // new depth.
    void set(double rate, double depth, RateClock::time_point now);
    // Takes `bytes`, into debt where there are not enough.
    void take(std::size_t bytes, RateClock::time_point now);
    // What the bucket holds at `now`; below zero in debt.
    double tokens(RateClock::time_point now);
    double rate() const { return rate_; }

  private:
    double rate_ = 0;   // bytes a second
    double depth_ = 0;  // bytes
    double tokens_ = 0;
    RateClock::time_point last_;
};

// Spreads the datagrams of a large frame over time, at twice the bitrate, so that a key frame
// (at 1920x1080 some 130 to 200 kB whatever the bitrate) does not arrive at a slow link's queue
// all at once and overflow it. Frames of ordinary size leave at once: the bucket holds 20 ms at
// that pace, 16 kB at least.
class SendPacer {
  public:
    static constexpr int kPaceFactor = 2;
    static constexpr auto kDepthTime = std::chrono::milliseconds(20);
    static constexpr double kLeastDepth = 16 * 1024;

    explicit SendPacer(int bitrate, RateClock::time_point now);

    // Follows the encoder's bitrate.
    void set_bitrate(int bitrate, RateClock::time_point now);
    // Takes `bytes` out of the bucket; returns how long to wait before they may go (zero when
    // they may go now).
    RateClock::duration take(std::size_t bytes, RateClock::time_point now);

  private:
    TokenBucket bucket_;
};

// Leaves pictures out where the encoder makes more than the bitrate. An encoder has a least
// size for a picture: openh264 makes some 2.5 Mbit/s of a moving 1920x1080 desktop at 60
// pictures a second whatever it is asked for, and a way narrower than that would fill its
// queue with seconds of pictures. Each picture encoded is paid for at the bitrate (its
// parity rides on top, as it does on the bitrate itself); while the debt lasts no picture is
// taken, so that fewer pictures a second go rather than late ones.
// The bucket holds 250 ms of the bitrate, which lets a key frame through at once wherever
// the bitrate is some 4 Mbit/s or more, and an encoder that meets its bitrate is never held.
class FrameBudget {
  public:
    static constexpr auto kDepthTime = std::chrono::milliseconds(250);
    static constexpr double kLeastDepth = 16 * 1024;

    FrameBudget(int bitrate, RateClock::time_point now);

    void set_bitrate(int bitrate, RateClock::time_point now);
    // Whether a picture may be taken at `now`: nothing is owed.
    bool allows(RateClock::time_point now);
    // Pays for a frame the encoder made, of `bytes`.
    void spent(std::size_t bytes, RateClock::time_point now);

  private:
    TokenBucket bucket_;
};

}  // namespace kestrum::tools
