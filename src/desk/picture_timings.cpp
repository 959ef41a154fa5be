#include "desk/picture_timings.hpp"

#include <algorithm>

namespace kestrum::desk {
namespace {

// Nearest rank: the smallest sample with at least `percent` of the samples at or below it.
std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, std::uint32_t percent) {
    const std::size_t rank = (sorted.size() * percent + 99) / 100;
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

void PictureTimings::add(std::chrono::microseconds decode_time, std::uint32_t stamp,
                         std::uint32_t picture_ms) {
    decode_us_ += static_cast<std::uint64_t>(std::max<std::int64_t>(decode_time.count(), 0));
    pictures_ = pictures_ == UINT32_MAX ? pictures_ : pictures_ + 1;
    // Both clocks wrap at 32 bits; the difference is taken the same way.
    const std::uint32_t latency = picture_ms - stamp;
    if (latency > kLargestLatencyMs) {
        comparable_ = false;
    } else if (comparable_) {
        latencies_.push_back(latency);
    }
}

std::uint32_t PictureTimings::mean_decode_us() const {
    return pictures_ == 0 ? 0 : static_cast<std::uint32_t>(decode_us_ / pictures_);
}

std::optional<LatencyPercentiles> PictureTimings::latency() const {
    if (!comparable_ || latencies_.empty()) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    return LatencyPercentiles{percentile(sorted, 50), percentile(sorted, 95),
                              percentile(sorted, 99)};
}

void PictureTimings::reset() {
    decode_us_ = 0;
    pictures_ = 0;
    comparable_ = true;
    latencies_.clear();
}

}  // namespace kestrum::desk
