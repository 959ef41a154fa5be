#pragma once

// How much a queue on the way from the host holds back the video, read from the one-way delay of
// its datagrams. The host's stamps and the viewer's clock may start anywhere, so a delay alone
// means nothing; but a datagram that waited in no queue has the least delay there is, and a
// standing queue raises the least delay of every interval it lasts. The tracker remembers the
// least delay of each second of the last kQueueDelayWindowSeconds and reports how far an
// interval's least lies above the least of the window.

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/messages.hpp"

namespace kestrum::desk {

// How long a least delay is remembered: long enough to outlast a queue that builds up for a
// while, short enough that a route that changes for good soon becomes the new base.
inline constexpr std::uint32_t kQueueDelayWindowSeconds = 30;
// The largest delay reported; the one above it, ReceiveReport::kUnknownDelay, means no video
// datagram came.
inline constexpr std::uint16_t kLargestQueueDelay = protocol::ReceiveReport::kUnknownDelay - 1;

class QueueDelay {
  public:
    // One video datagram, read at `arrival_ms` on the viewer's monotonic clock and carrying the
    // host's `stamp`; both are 32-bit milliseconds that wrap.
    void add(std::uint32_t arrival_ms, std::uint32_t stamp);

    // The least delay of the datagrams since the last call less the least of the last
    // kQueueDelayWindowSeconds (these included), at most kLargestQueueDelay, or
    // ReceiveReport::kUnknownDelay when none came. Starts the next interval.
    std::uint16_t take();

  private:
    // The least delay of the datagrams that arrived in one whole second of the viewer's clock.
    struct Second {
        std::int64_t second = 0;
        std::int64_t least = 0;
    };

    // Arrival and delay are unwound from 32 bits into 64 from the first datagram on, one step at a
    // time: the arrival in milliseconds since the first arrival, the delay relative to the
    // first delay. A step is read as a signed 32-bit difference, so wrapping at 2^32 and
    // clocks that lie any distance apart both cost nothing.
    bool started_ = false;
    std::uint32_t last_arrival_ms_ = 0;
    std::uint32_t last_raw_delay_ = 0;
    std::int64_t arrival_ = 0;
    std::int64_t delay_ = 0;
    std::int64_t newest_second_ = 0;
    std::optional<std::int64_t> interval_least_;
    std::array<std::optional<Second>, kQueueDelayWindowSeconds> seconds_{};
};

}  // namespace kestrum::desk
