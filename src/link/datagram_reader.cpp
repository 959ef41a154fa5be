/*
 * Allocates a reader's buffers once; the batch is clamped to 1 through 64 first because their
 * sizes follow from it.
 */
#include "link/datagram_reader.hpp"

#include <algorithm>

namespace kestrum::link {

DatagramReader::DatagramReader(std::size_t datagram_size, std::size_t batch)
    : datagram_size_(datagram_size),
      batch_(std::clamp<std::size_t>(batch, 1, kMaxBatch)),
      storage_(datagram_size_ * batch_),
      sizes_(batch_),
      senders_(batch_) {}

}  // namespace kestrum::link
