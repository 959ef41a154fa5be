#include "relay/media_forwarder.hpp"

#include "relay/use_result.hpp"

#include <algorithm>
#include <array>
#include <sstream>

namespace kestrum::tools::relay {

namespace {

constexpr std::size_t kTokenSize = std::tuple_size_v<protocol::PairingToken>;

}  // namespace

MediaForwarder::MediaForwarder(asio::ip::udp::socket socket, const EventLog& log,
                               MediaCounters& counters)
    : socket_(std::move(socket)), log_(log), counters_(counters) {
    // Sends never wait: a datagram the kernel cannot take right now is dropped, as a full
    // network would.
    socket_.non_blocking(true);
}

void MediaForwarder::add_route(const protocol::PairingToken& token, std::uint64_t host_id) {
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
    socket_.close(ignored);
}

asio::awaitable<void> MediaForwarder::run() {
    // One byte more than the largest valid datagram, so that an oversized one shows.
    std::array<std::uint8_t, protocol::kMaxRelayDatagram + 1> buffer;
    asio::ip::udp::endpoint sender;
    while (socket_.is_open()) {
        auto [error, size] =
            co_await socket_.async_receive_from(asio::buffer(buffer), sender, use_result);
        if (error) {
            if (error == asio::error::operation_aborted || !socket_.is_open()) {
                break;
            }
            continue;
        }
        handle(protocol::ByteView(buffer.data(), size), sender);
    }
}

void MediaForwarder::handle(protocol::ByteView datagram, const asio::ip::udp::endpoint& sender) {
    if (datagram.size() < kTokenSize || datagram.size() > protocol::kMaxRelayDatagram) {
        ++counters_.dropped;
        return;
    }
    protocol::PairingToken token;
    std::copy_n(datagram.begin(), kTokenSize, token.begin());
    auto route = routes_.find(token);
    if (route == routes_.end()) {
        ++counters_.dropped;
        return;
    }

    auto payload = datagram.subspan(kTokenSize);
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

    if (!route->second.viewer || *route->second.viewer == sender) {
        ++counters_.dropped;
        return;
    }
    std::error_code error;
    socket_.send_to(asio::buffer(payload.data(), payload.size()), *route->second.viewer, 0, error);
    if (error) {
        ++counters_.dropped;
    } else {
        ++counters_.forwarded;
    }
}

}  // namespace kestrum::tools::relay
