#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum::desk {

// Capture-to-picture latency in milliseconds over one statistics period.
struct LatencyPercentiles {
    std::uint32_t p50 = 0;
    std::uint32_t p95 = 0;
    std::uint32_t p99 = 0;
    bool operator==(const LatencyPercentiles&) const = default;
};

// Stamps further apart than this from the viewer's clock are not from the same clock.
inline constexpr std::uint32_t kLargestLatencyMs = 10'000;

// What the pictures of one statistics period cost: the mean decode time and, when the host
// stamps its frames with the milliseconds of this machine's monotonic clock, how long each
// picture took from capture to being ready here. A stamp means that only when it is at most
// kLargestLatencyMs behind the viewer's clock; a period with any other stamp has no latency
// figures, so a host on another machine (or one that counts from its own start) shows none.
class PictureTimings {
  public:
    // `stamp` is the frame's stamp, `picture_ms` the viewer's monotonic clock in milliseconds
    // (truncated to 32 bits, as the stamps are) when the picture was ready.
    void add(std::chrono::microseconds decode_time, std::uint32_t stamp, std::uint32_t picture_ms);

    std::uint32_t mean_decode_us() const;
    std::optional<LatencyPercentiles> latency() const;

    void reset();

  private:
    std::uint64_t decode_us_ = 0;
    std::uint32_t pictures_ = 0;
    bool comparable_ = true;
    std::vector<std::uint32_t> latencies_;
};

}  // namespace kestrum::desk
