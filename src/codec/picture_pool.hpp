#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrum::codec {

// Picture buffers for one decoder, used again instead of allocated, zero-filled and freed for
// every picture. A buffer leaves with a DecodedFrame, travels into the frame slot and comes
// back when the slot replaces it with a newer picture. Used on the decoder's thread only.
class PicturePool {
  public:
    explicit PicturePool(std::size_t keep = 3) : keep_(keep) {}

    // A buffer of exactly `bytes` bytes; its contents are left from an earlier picture.
    std::vector<std::uint8_t> take(std::size_t bytes);

    // A buffer that is no longer shown. Kept while the pool has room and it has the size of
    // the pictures now being decoded; otherwise freed.
    void give_back(std::vector<std::uint8_t> buffer);

    std::size_t size() const { return free_.size(); }

  private:
    std::size_t keep_;
    std::size_t picture_bytes_ = 0;  // the size last asked for
    std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace kestrum::codec
