#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "link/datagram_reader.hpp"

#include <asio/use_awaitable.hpp>

#include "link/use_result.hpp"

// GCC 12 mistakes the recycling allocator of Asio's coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrum::link {
namespace {

// Reads what is waiting without blocking: the number of datagrams, or would_block.
std::error_code receive_waiting(asio::ip::udp::socket& socket, std::span<std::uint8_t> storage,
                                std::size_t datagram_size, std::span<std::size_t> sizes,
                                std::span<asio::ip::udp::endpoint> senders, std::size_t& count) {
    count = 0;
    const std::size_t batch = sizes.size();
    std::array<mmsghdr, DatagramReader::kMaxBatch> messages{};
    std::array<iovec, DatagramReader::kMaxBatch> pieces{};
    for (std::size_t i = 0; i < batch; ++i) {
        pieces[i] = {storage.data() + i * datagram_size, datagram_size};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = senders[i].data();
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders[i].capacity());
    }
    int read;
    do {
        read = ::recvmmsg(socket.native_handle(), messages.data(), static_cast<unsigned>(batch),
                          MSG_DONTWAIT, nullptr);
    } while (read < 0 && errno == EINTR);
    if (read < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return asio::error::would_block;
        }
        return {errno, asio::error::get_system_category()};
    }
    // Empty datagrams and those cut short by the room are dropped, so the batch is compacted.
    for (std::size_t i = 0; i < static_cast<std::size_t>(read); ++i) {
        if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || messages[i].msg_len == 0) {
            continue;
        }
        if (count != i) {
            std::copy_n(storage.begin() + static_cast<std::ptrdiff_t>(i * datagram_size),
                        messages[i].msg_len,
                        storage.begin() + static_cast<std::ptrdiff_t>(count * datagram_size));
        }
        senders[count] = senders[i];
        senders[count].resize(messages[i].msg_hdr.msg_namelen);
        sizes[count] = messages[i].msg_len;
        ++count;
    }
    return {};
}

}  // namespace

// A read that finds nothing waits for the socket to become readable, without a speculative
// receive first: the read that just failed was that. Nothing runs on the thread between the
// two, so a datagram arriving in between still wakes the wait.
asio::awaitable<std::error_code> DatagramReader::read(asio::ip::udp::socket& socket) {
    for (;;) {
        auto error = receive_waiting(socket, storage_, datagram_size_,
                                     std::span(sizes_).first(batch_), senders_, count_);
        if (error != asio::error::would_block) {
            co_return error;
        }
        auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, use_result);
        if (waited) {
            co_return waited;
        }
    }
}

}  // namespace kestrum::link
