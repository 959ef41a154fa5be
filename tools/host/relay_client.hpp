#pragma once

// The host's side of the relay: the stream (TLS unless the relay is on loopback) and the
// registration or resumption of the host's ID with its own key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>

#include "host_store.hpp"
#include "link/relay_link.hpp"
#include "options.hpp"
#include "protocol/host_relay.hpp"
#include "protocol/identity.hpp"
#include "protocol/relay.hpp"
#include "stop_signal.hpp"

namespace kestrum::tools {

using RelayEvent = std::expected<protocol::RelayMessage, link::LinkError>;
using RelayInbox = asio::experimental::channel<void(std::error_code, RelayEvent)>;

// Where the relay says each pairing's viewer connects from, by pairing token.
using ViewerSources = std::map<protocol::PairingToken, protocol::ViewerSource>;

// How often the host shows the relay it is there (when the relay takes keepalives), and how
// long the relay may stay silent before the host takes the connection for lost.
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
inline constexpr std::chrono::seconds kRelaySilenceLimit{30};

// A relay connection on which the host is known under `host_id`. Messages from the relay are
// read by a task of their own into `inbox`, so waiting for them can be abandoned (on a time
// limit or a stop request) without disturbing the stream; the last event is a LinkError.
//
// The host opens with HostHello; a relay that takes it answers keepalives and tells the host
// each viewer's source address (kept in `sources`; the inbox gets a plain Paired). A relay
// that refuses HostHello is greeted with Hello{Host} on a new connection instead.
struct HostRelayConnection {
    std::uint64_t host_id = 0;
    bool newly_registered = false;
    bool keepalives = false;  // the relay took HostHello
    bool refusals = false;    // the relay passes the host's Refused on to its viewer
    std::shared_ptr<link::RelayWriter> writer;
    std::shared_ptr<RelayInbox> inbox;
    std::shared_ptr<ViewerSources> sources = std::make_shared<ViewerSources>();
    // Paces the keepalives; cancelled when the connection closes.
    std::shared_ptr<asio::steady_timer> keepalive_timer;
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

// The inbox's next event, or nothing when `timer` fires (or `stop` comes) first. Unlike
// `receive || wait`, an event taken from the inbox in the same turn as the timer fires is
// returned, not dropped. The error is the channel's (closed, or cancelled from elsewhere).
using InboxEvent = std::tuple<std::error_code, RelayEvent>;
asio::awaitable<std::optional<InboxEvent>> receive_before(RelayInbox& inbox,
                                                          asio::steady_timer& timer,
                                                          StopSignal* stop = nullptr);

// The next message from the relay, unless the time limit passes or the host stops first.
asio::awaitable<Awaited> next_relay_message(
    HostRelayConnection& relay, StopSignal& stop,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

std::string relay_message_name(const protocol::RelayMessage& message);
// The viewer's source address for the pairing with this token ("unknown" when the relay did
// not say), forgotten once asked for.
std::string take_viewer_source(HostRelayConnection& relay, const protocol::PairingToken& token);
std::string link_error_text(const link::LinkError& error);
// What the relay's refusal means, for the log.
std::string refusal_text(protocol::RefuseReason reason);

}  // namespace kestrum::tools
