#pragma once

// The host's side of the relay: the stream (TLS unless the relay is on loopback) and the
// registration or resumption of the host's ID with its own key.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include "host_store.hpp"
#include "link/relay_link.hpp"
#include "options.hpp"
#include "protocol/identity.hpp"
#include "protocol/relay.hpp"
#include "stop_signal.hpp"

namespace kestrum::tools {

using RelayEvent = std::expected<protocol::RelayMessage, link::LinkError>;
using RelayInbox = asio::experimental::channel<void(std::error_code, RelayEvent)>;

// A relay connection on which the host is known under `host_id`. Messages from the relay are
// read by a task of their own into `inbox`, so waiting for them can be abandoned (on a time
// limit or a stop request) without disturbing the stream; the last event is a LinkError.
struct HostRelayConnection {
    std::uint64_t host_id = 0;
    bool newly_registered = false;
    std::shared_ptr<link::RelayWriter> writer;
    std::shared_ptr<RelayInbox> inbox;
    // The stream's TCP socket, for its round-trip figures; open as long as `writer` is.
    int tcp_socket = -1;

    HostRelayConnection() = default;
    HostRelayConnection(HostRelayConnection&&) noexcept = default;
    HostRelayConnection& operator=(HostRelayConnection&&) noexcept = default;
    ~HostRelayConnection();

    // Ends the stream; the reading task ends with it.
    void close();
};

// Connects and identifies: resumes the stored ID, or registers when there is none yet or the
// relay could not resume it (the new ID is then stored). Errors are texts for the log.
asio::awaitable<std::expected<HostRelayConnection, std::string>> connect_host(
    const HostOptions& options, const protocol::Identity& identity, const HostStore& store);

struct TimedOut {};
struct StopRequested {};
using Awaited = std::variant<protocol::RelayMessage, link::LinkError, TimedOut, StopRequested>;

// The next message from the relay, unless the time limit passes or the host stops first.
asio::awaitable<Awaited> next_relay_message(
    HostRelayConnection& relay, StopSignal& stop,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

std::string relay_message_name(const protocol::RelayMessage& message);
std::string link_error_text(const link::LinkError& error);

}  // namespace kestrum::tools
