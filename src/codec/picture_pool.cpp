#include "codec/picture_pool.hpp"

namespace kestrum::codec {

std::vector<std::uint8_t> PicturePool::take(std::size_t bytes) {
    if (bytes != picture_bytes_) {
        // The picture size changed: what the pool holds fits no picture any more.
        picture_bytes_ = bytes;
        free_.clear();
    }
    if (free_.empty()) {
        return std::vector<std::uint8_t>(bytes);
    }
    std::vector<std::uint8_t> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
}

void PicturePool::give_back(std::vector<std::uint8_t> buffer) {
    if (buffer.size() != picture_bytes_ || buffer.empty() || free_.size() >= keep_) {
        return;
    }
    free_.push_back(std::move(buffer));
}

}  // namespace kestrum::codec
