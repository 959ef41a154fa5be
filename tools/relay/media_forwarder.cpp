/*
 * Passes media datagrams from hosts to viewers over a single UDP socket. The run loop waits until
 * the socket is readable, receive_waiting takes datagrams out in batches, and handle looks up the
 * token at the front of each one. The route found there either learns its viewer's address or
 * supplies the address to send the payload to. The route table has no lock, so adding and removing
 * routes must happen on the thread that drives run.
 */
#include "relay/media_forwarder.hpp"

#include "link/use_result.hpp"

#include "link/relay_link.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>

namespace kestrum::tools::relay {

using link::use_result;

namespace {

constexpr std::size_t kTokenSize = std::tuple_size_v<protocol::PairingToken>;
constexpr std::size_t kBatch = 64;
// One byte more than the largest valid datagram, so that an oversized one shows.
constexpr std::size_t kSlot = protocol::kMaxRelayDatagram + 1;

asio::ip::udp::endpoint endpoint_of(const sockaddr_storage& address) {
    asio::ip::udp::endpoint endpoint;
    // The storage structure is larger than an endpoint, so just the part its address family uses
    // is copied. The size has to match the family for the comparison with a stored viewer address
    // to work.
    const std::size_t size =
        address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(endpoint.data(), &address, size);
    endpoint.resize(size);
    return endpoint;
}

}  // namespace

MediaForwarder::MediaForwarder(asio::ip::udp::socket socket, common::EventLogger& log,
                               MediaCounters& counters)
    : socket_(std::move(socket)), log_(log), counters_(counters) {
    // Sends never wait: a datagram the kernel cannot take right now is dropped, as a full
    // network would.
    socket_.non_blocking(true);
    link::enlarge_socket_buffers(socket_, link::kMediaSocketBuffer,
                                 link::SocketBuffers::ReceiveAndSend);
}

void MediaForwarder::add_route(const protocol::PairingToken& token, std::uint64_t host_id) {
    // Assigning also resets an existing route under the same token. The viewer address starts out
    // unset, and payloads are dropped until it is known.
    routes_[token] = Route{host_id, std::nullopt};
}

void MediaForwarder::remove_route(const protocol::PairingToken& token) {
    routes_.erase(token);
}

asio::ip::udp::endpoint MediaForwarder::local_endpoint() const {
    std::error_code ignored;
    return socket_.local_endpoint(ignored);
}

void MediaForwarder::stop() {
    std::error_code ignored;
    // Closing completes the wait pending in run with an error, and the closed socket then ends its
    // loop.
    socket_.close(ignored);
}

bool MediaForwarder::receive_waiting() {
    // Static storage keeps the 64 slots off the stack. They can be reused in each round because
    // handle is done with the bytes when it returns and never suspends.
    static thread_local std::array<std::array<std::uint8_t, kSlot>, kBatch> buffers;
    std::array<iovec, kBatch> pieces;
    std::array<sockaddr_storage, kBatch> senders;
    std::array<mmsghdr, kBatch> headers;
    // A few batches at a time, so that a flood leaves the streams their turn.
    for (int round = 0; round < 8; ++round) {
        // The headers are rebuilt for each round because recvmmsg overwrites the address length,
        // flags and message length in them.
        for (std::size_t i = 0; i < kBatch; ++i) {
            pieces[i] = iovec{buffers[i].data(), kSlot};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        const int count =
            ::recvmmsg(socket_.native_handle(), headers.data(), kBatch, MSG_DONTWAIT, nullptr);
        // These errors leave the socket usable: nothing is waiting, a signal interrupted the call,
        // or an earlier send met a closed port.
        if (count < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                   errno == ECONNREFUSED;
        }
        for (int i = 0; i < count; ++i) {
            // The kernel cuts a datagram that is longer than its slot. Reporting the full slot
            // size, one byte above the permitted maximum, makes handle drop it instead of
            // forwarding a cut payload.
            const bool truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
            const std::size_t size = truncated ? kSlot : headers[i].msg_len;
            handle(protocol::ByteView(buffers[i].data(), size), endpoint_of(senders[i]));
        }
        // A batch that is not full means the queue was empty. With full batches the loop stops
        // after 8 x 64 = 512 datagrams, and the next wait in run completes at once if more are
        // queued.
        if (static_cast<std::size_t>(count) < kBatch) {
            return true;
        }
    }
    return true;
}

asio::awaitable<void> MediaForwarder::run() {
    while (socket_.is_open()) {
        auto [error] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, use_result);
        if (error) {
            if (error == asio::error::operation_aborted || !socket_.is_open()) {
                break;
            }
            continue;
        }
        if (!receive_waiting() && !socket_.is_open()) {
            break;
        }
    }
}

void MediaForwarder::handle(protocol::ByteView datagram, const asio::ip::udp::endpoint& sender) {
    if (datagram.size() < kTokenSize || datagram.size() > protocol::kMaxRelayDatagram) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    protocol::PairingToken token;
    std::copy_n(datagram.begin(), kTokenSize, token.begin());
    auto route = routes_.find(token);
    if (route == routes_.end()) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    auto payload = datagram.subspan(kTokenSize);
    // A bare token registers the sender as the viewer. A repeat counts as dropped, even from the
    // same address, so a route keeps its first viewer until it is removed.
    if (payload.empty()) {
        if (route->second.viewer) {
            ++counters_.dropped;
            return;
        }
        route->second.viewer = sender;
        ++counters_.viewer_registrations;
        std::ostringstream line;
        line << "udp-register host=" << route->second.host_id << " viewer=" << sender;
        log_.write(line.str());
        return;
    }

    // Without a viewer there is nowhere to send, and a payload coming from the viewer's own
    // address would only be echoed back to it.
    if (!route->second.viewer || *route->second.viewer == sender) {
        ++counters_.dropped;
        return;
    }
    // The socket does not block, so a full send buffer also shows up as an error here and counts
    // as a drop.
    std::error_code error;
    socket_.send_to(asio::buffer(payload.data(), payload.size()), *route->second.viewer, 0, error);
    if (error) {
        ++counters_.dropped;
    } else {
        ++counters_.forwarded;
    }
}

}  // namespace kestrum::tools::relay
