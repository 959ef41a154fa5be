// Reading datagrams from a UDP socket many at a time: the receive path reads what is waiting
// of a picture's burst with one system call where the system has one for it (recvmmsg on
// Linux), and one receive each elsewhere.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace kestrum::link {

class DatagramReader {
  public:
    // The most datagrams one read takes.
    static constexpr std::size_t kMaxBatch = 64;

    // Room for `batch` datagrams (at most kMaxBatch) of up to `datagram_size` bytes each; longer
    // datagrams, and empty ones, are dropped.
    DatagramReader(std::size_t datagram_size, std::size_t batch);

    // Waits for a datagram and reads it with what is waiting behind it, up to the batch; what
    // was read is then in count(), datagram(i) and sender(i), none when every one was dropped.
    // An error is the socket's (the operation was aborted when the socket closed). The socket's
    // io_context must be run by one thread: on Linux the wait after a read that found nothing
    // relies on nothing else taking the socket's readiness in between.
    asio::awaitable<std::error_code> read(asio::ip::udp::socket& socket);

    std::size_t count() const { return count_; }
    std::span<const std::uint8_t> datagram(std::size_t i) const {
        return std::span(storage_).subspan(i * datagram_size_, sizes_[i]);
    }
    const asio::ip::udp::endpoint& sender(std::size_t i) const { return senders_[i]; }

  private:
    std::size_t datagram_size_;
    std::size_t batch_;
    std::vector<std::uint8_t> storage_;
    std::vector<std::size_t> sizes_;
    std::vector<asio::ip::udp::endpoint> senders_;
    std::size_t count_ = 0;
};

}  // namespace kestrum::link
