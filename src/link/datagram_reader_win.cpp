#include "link/datagram_reader.hpp"

#include <asio/use_awaitable.hpp>

#include <tuple>

#include "link/use_result.hpp"

// GCC 12 mistakes the recycling allocator of Asio's coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrum::link {

// Windows has no batch receive for ordinary sockets: the first datagram is an overlapped
// receive, then one non-blocking receive after another until nothing is waiting or the batch
// is full.
asio::awaitable<std::error_code> DatagramReader::read(asio::ip::udp::socket& socket) {
    count_ = 0;
    std::error_code error;
    std::size_t size = 0;
    // Too long to be ours (Windows reports it, Wine hands over nothing) or empty: dropped.
    do {
        std::tie(error, size) = co_await socket.async_receive_from(
            asio::buffer(storage_.data(), datagram_size_), senders_[0], use_result);
    } while (error == asio::error::message_size || (!error && size == 0));
    if (error) {
        co_return error;
    }
    sizes_[count_++] = size;
    socket.non_blocking(true, error);
    while (!error && count_ < batch_) {
        const auto room = asio::buffer(storage_.data() + count_ * datagram_size_, datagram_size_);
        size = socket.receive_from(room, senders_[count_], 0, error);
        if (error == asio::error::message_size) {
            error = {};
        } else if (!error && size > 0) {
            sizes_[count_++] = size;
        }
    }
    // An error behind the first datagram comes back with the next read.
    co_return std::error_code{};
}

}  // namespace kestrum::link
