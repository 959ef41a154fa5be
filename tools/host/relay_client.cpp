/*
 * Connects the host to its relay and turns the relay's byte stream into events that callers can
 * wait for with a time limit. connect_host opens the stream and lets identify do the handshake on
 * it. After that read_relay is the stream's one reader and fills the inbox, while keep_alive sends
 * keepalives and watches for silence. next_relay_message and receive_before take events out at the
 * other end. The two background coroutines hold shared pointers to what they use, so they may
 * outlive the connection object for a moment; close() is what makes them finish.
 */
#include "relay_client.hpp"
#include "link/use_result.hpp"

#include <deque>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "event_log.hpp"
#include "link/connect.hpp"
#include "link/tls.hpp"
#include "protocol/relay_proof.hpp"

namespace kestrum::tools {

namespace {

using asio::awaitable;
using protocol::RelayMessage;

// With this many events waiting, read_relay is suspended in its send and reads nothing more from
// the stream until a consumer takes one.
constexpr std::size_t kInboxCapacity = 64;

// The viewer's own stream opening: plain TCP to a loopback relay, TLS checked against the
// trust settings otherwise.
awaitable<std::expected<std::shared_ptr<link::ByteStream>, std::string>> open_stream(
    const HostOptions& options) {
    // Past this check a relay that is not on loopback has both TLS options set, and the TLS
    // failure text below relies on that when it dereferences them.
    const bool loopback = link::is_loopback_relay(options.relay.address());
    if (!loopback && (!options.tls_ca || !options.tls_name)) {
        co_return std::unexpected(
            "a relay not on loopback needs KESTRUM_TLS_CA and KESTRUM_TLS_NAME (or --tls-ca and "
            "--tls-name)");
    }
    const link::TlsTrust trust{options.tls_name, options.tls_ca};
    auto stream = co_await link::open_client_stream(options.relay, trust);
    if (!stream) {
        if (stream.error().kind == link::LinkErrorKind::TlsSetup) {
            co_return std::unexpected("no TLS with the relay: check " + options.tls_ca->string() +
                                      " and the name " + *options.tls_name);
        }
        co_return std::unexpected("cannot reach the relay: " + link_error_text(stream.error()));
    }
    co_return *stream;
}

using link::use_result;

// The read half of the relay stream, host messages included.
class HostStreamReader {
  public:
    explicit HostStreamReader(std::shared_ptr<link::ByteStream> stream)
        : stream_(std::move(stream)) {}

    // Returns one message per call and touches the stream only when the queue is empty. One read
    // may complete several messages, which later calls hand out without reading, or only part of
    // one, and then the loop reads on.
    awaitable<std::expected<protocol::HostRelayMessage, link::LinkError>> next() {
        while (queue_.empty()) {
            auto [error, size] = co_await stream_->read_some(asio::buffer(buffer_));
            if (error) {
                co_return std::unexpected(link::io_error(error));
            }
            // Any bytes count as a sign of life, even an unfinished message.
            last_heard = std::chrono::steady_clock::now();
            auto fed = decoder_.feed(protocol::ByteView(buffer_.data(), size));
            queue_.insert(queue_.end(), std::make_move_iterator(fed.messages.begin()),
                          std::make_move_iterator(fed.messages.end()));
            // Messages decoded ahead of the bad bytes still go out first: if one read yields two
            // messages and an error, this call returns the first message, not the error.
            if (fed.error && queue_.empty()) {
                co_return std::unexpected(link::LinkError::protocol());
            }
        }
        auto message = std::move(queue_.front());
        queue_.pop_front();
        co_return message;
    }

    // Public because keep_alive measures the relay's silence from it. It starts at construction,
    // so the silence is counted from there until the first bytes arrive.
    std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();

  private:
    std::shared_ptr<link::ByteStream> stream_;
    protocol::HostRelayDecoder decoder_;
    std::deque<protocol::HostRelayMessage> queue_;
    std::array<std::uint8_t, 8192> buffer_;
};

// Hands the relay's messages to the inbox: keepalive answers are taken here, a PairedFrom
// leaves its viewer's source in `sources` and goes on as Paired.
awaitable<void> read_relay(std::shared_ptr<HostStreamReader> reader,
                           std::shared_ptr<RelayInbox> inbox,
                           std::shared_ptr<ViewerSources> sources) {
    // Runs until the first failure, which is passed on as the last event so that the consumer
    // learns why the messages stopped.
    for (;;) {
        auto next = co_await reader->next();
        // This protocol error stays in place when to_relay below yields nothing, so a message
        // without a relay counterpart ends the connection.
        RelayEvent event = std::unexpected(link::LinkError::protocol());
        if (!next) {
            event = std::unexpected(next.error());
        } else if (std::holds_alternative<protocol::Keepalive>(*next)) {
            // next() has already refreshed last_heard, which is all a keepalive answer is for.
            // Consumers never see it, so it does not cut short their waits.
            continue;
        } else if (auto* paired = std::get_if<protocol::PairedFrom>(&*next)) {
            (*sources)[paired->token] = paired->source;
            event = protocol::Paired{paired->token};
        } else if (auto relay = protocol::to_relay(std::move(*next))) {
            event = std::move(*relay);
        }
        // Noted before the event is moved into the inbox, because the loop must still know
        // afterwards whether to end.
        const bool failed = !event.has_value();
        // Suspends while the inbox is full. An error here means that close() has cancelled or
        // closed the inbox, and nobody is left to read for.
        auto [error] = co_await inbox->async_send(std::error_code{}, std::move(event), use_result);
        if (error || failed) {
            co_return;
        }
    }
}

// Shows the relay the host is there, and gives the connection up when the relay has said
// nothing (keepalive answers included) for too long.
awaitable<void> keep_alive(std::shared_ptr<link::RelayWriter> writer,
                           std::shared_ptr<HostStreamReader> reader,
                           std::shared_ptr<asio::steady_timer> timer) {
    const auto frame = *protocol::encode_host_relay_frame(protocol::Keepalive{});
    for (;;) {
        timer->expires_after(kKeepaliveInterval);
        if (auto [error] = co_await timer->async_wait(use_result); error) {
            co_return;  // the connection was closed
        }
        // Checked once per wake-up, so the connection is given up at the first wake-up after the
        // limit has passed, not at the limit itself.
        if (std::chrono::steady_clock::now() - reader->last_heard > kRelaySilenceLimit) {
            log_event("the relay has not answered for " +
                      std::to_string(kRelaySilenceLimit.count()) + " s; reconnecting");
            writer->close();
            co_return;
        }
        auto sent = co_await link::send_frames(*writer, frame);
        if (!sent) {
            co_return;
        }
    }
}

struct Identified {
    std::uint64_t host_id;
    // The HostHello version the relay answered with: 1 for a relay that went straight to its
    // challenge, 0 without HostHello.
    std::uint8_t relay_version;
};

// The relay would not resume the stored ID; registering anew is the way on.
struct ResumeRefused {};
// The relay does not take HostHello; Hello{Host} on a new connection is the way on.
struct ExtensionsRefused {};

// Greets the relay and answers its challenge: resumes `stored_id` when there is one, else
// registers. Other failures are texts for the log.

awaitable<std::expected<Identified, std::variant<ResumeRefused, ExtensionsRefused, std::string>>>
identify(HostStreamReader& reader, link::RelayWriter& writer, const protocol::Identity& identity,
         std::optional<std::uint64_t> stored_id, bool extended) {
    using Failure = std::variant<ResumeRefused, ExtensionsRefused, std::string>;
    auto fail = [](std::string text) { return std::unexpected(Failure(std::move(text))); };
    // Used for the reply to the answer, where only a relay message makes sense; anything to_relay
    // cannot convert counts as a protocol error. The first message is read with reader.next()
    // instead, since it may be a HostHello.
    auto receive = [&reader]() -> awaitable<std::expected<RelayMessage, link::LinkError>> {
        auto message = co_await reader.next();
        if (!message) {
            co_return std::unexpected(message.error());
        }
        auto relay = protocol::to_relay(std::move(*message));
        if (!relay) {
            co_return std::unexpected(link::LinkError::protocol());
        }
        co_return std::move(*relay);
    };

    const auto greeting =
        extended ? *protocol::encode_host_relay_frame(protocol::HostHello{})
                 : *protocol::encode_host_relay_frame(protocol::Hello{protocol::Role::Host});
    if (auto sent = co_await link::send_frames(writer, greeting); !sent) {
        co_return fail("cannot greet the relay: " + link_error_text(sent.error()));
    }
    // From version 2 on a relay says its own version before the challenge; one that goes
    // straight to the challenge knows version 1.
    std::uint8_t relay_version = extended ? 1 : 0;
    // Three openings are possible. HostHello and then a challenge gives the version named in the
    // hello; a challenge straight after our HostHello gives 1; a challenge after the plain Hello
    // gives 0.
    auto first = co_await reader.next();
    if (first) {
        if (const auto* hello = std::get_if<protocol::HostHello>(&*first); hello && extended) {
            relay_version = hello->version;
            auto after_hello = co_await reader.next();
            first = std::move(after_hello);
        }
    }
    // Stays a protocol error unless one of the branches below replaces it, which covers a first
    // message that is no relay message.
    std::expected<RelayMessage, link::LinkError> challenge =
        std::unexpected(link::LinkError::protocol());
    if (!first) {
        challenge = std::unexpected(first.error());
    } else if (auto relay = protocol::to_relay(std::move(*first))) {
        challenge = std::move(*relay);
    }
    // After the extended greeting a closed connection, an undecodable message and a refusal all
    // look alike, so each leads to one plain attempt. If the cause was something else, that
    // attempt fails too and reports it as text.
    if (extended && (!challenge || std::holds_alternative<protocol::Refused>(*challenge))) {
        co_return std::unexpected(Failure(ExtensionsRefused{}));
    }
    if (!challenge) {
        co_return fail("no challenge from the relay: " + link_error_text(challenge.error()));
    }
    const auto* host_challenge = std::get_if<protocol::HostChallenge>(&*challenge);
    if (!host_challenge) {
        co_return fail("the relay sent " + relay_message_name(*challenge) +
                       " instead of a challenge");
    }

    // Either answer is signed over the challenge just received, so it belongs to this connection
    // and cannot be prepared earlier or reused on the next attempt.
    RelayMessage answer;
    if (stored_id) {
        answer = protocol::sign_resume(identity, *stored_id, host_challenge->challenge);
    } else {
        answer = protocol::sign_register(identity, host_challenge->challenge);
    }
    if (auto sent = co_await link::send_message(writer, answer); !sent) {
        co_return fail("cannot answer the relay: " + link_error_text(sent.error()));
    }

    auto reply = co_await receive();
    if (!reply) {
        co_return fail("no answer from the relay: " + link_error_text(reply.error()));
    }
    // The same message confirms a resume and a new registration; connect_host compares the IDs to
    // tell them apart.
    if (const auto* registered = std::get_if<protocol::HostRegistered>(&*reply)) {
        co_return Identified{registered->host_id, relay_version};
    }
    if (const auto* refused = std::get_if<protocol::Refused>(&*reply)) {
        // ResumeRefused is reported only when an ID was offered. connect_host depends on this: it
        // dereferences stored_id for its log line before clearing it. Without a stored ID the same
        // reason becomes an ordinary text failure.
        if (stored_id && refused->reason == protocol::RefuseReason::ResumeFailed) {
            co_return std::unexpected(Failure(ResumeRefused{}));
        }
        co_return fail("the relay refused the host: " + refusal_text(refused->reason));
    }
    co_return fail("the relay sent " + relay_message_name(*reply) + " instead of an ID");
}

}  // namespace

HostRelayConnection::~HostRelayConnection() {
    close();
}

void HostRelayConnection::close() {
    // The null checks matter: there is no timer after a plain greeting, and a connection that was
    // never filled in has none of the three. Cancelling the timer ends keep_alive at its wait.
    if (keepalive_timer) {
        keepalive_timer->cancel();
    }
    if (writer) {
        writer->close();
    }
    if (inbox) {
        // cancel() releases a reader blocked in a send; close() alone would leave it waiting.
        inbox->cancel();
        inbox->close();
    }
}

awaitable<std::expected<HostRelayConnection, std::string>> connect_host(
    const HostOptions& options, const protocol::Identity& identity, const HostStore& store) {
    std::optional<std::uint64_t> stored_id = store.load_host_id();
    bool extended = true;
    // Three attempts cover the longest path: an extended greeting is refused, the plain one is
    // taken but the resume refused, and the third registers anew. Each fallback can happen only
    // once, because it clears the condition that led to it. Each attempt needs a new stream, as
    // the greeting must come first on it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto stream = co_await open_stream(options);
        if (!stream) {
            co_return std::unexpected(stream.error());
        }
        // Only a borrowed descriptor: the stream owns the socket, so the number means something
        // only while the stream is open.
        const int tcp_socket = (*stream)->tcp_socket().native_handle();
        auto reader = std::make_shared<HostStreamReader>(*stream);
        auto writer = link::RelayWriter(*stream);
        auto identified = co_await identify(*reader, writer, identity, stored_id, extended);
        if (!identified) {
            writer.close();
            if (std::holds_alternative<ExtensionsRefused>(identified.error())) {
                log_event("the relay does not take keepalives; greeting it the plain way");
                extended = false;
                continue;
            }
            if (std::holds_alternative<ResumeRefused>(identified.error())) {
                log_event("the relay could not resume ID " + format_host_id(*stored_id) +
                          "; registering anew");
                stored_id.reset();
                continue;
            }
            co_return std::unexpected(std::get<std::string>(identified.error()));
        }

        HostRelayConnection connection;
        connection.host_id = identified->host_id;
        connection.keepalives = extended;
        connection.refusals = identified->relay_version >= protocol::kHostRefusalsVersion;
        connection.tcp_socket = tcp_socket;
        // True when nothing was stored, when the resume was refused (stored_id is empty by then),
        // or when the relay answered with another ID. A resumed ID that matches is not written
        // again.
        connection.newly_registered = !stored_id || *stored_id != identified->host_id;
        if (connection.newly_registered) {
            // A failed save is only logged. The connection works with its ID, but a later
            // connect_host will not find that ID in the store.
            if (auto saved = store.save_host_id(identified->host_id); !saved) {
                log_event("cannot store the host ID: " + saved.error());
            }
        }
        auto executor = co_await asio::this_coro::executor;
        connection.writer = std::make_shared<link::RelayWriter>(std::move(writer));
        connection.inbox = std::make_shared<RelayInbox>(executor, kInboxCapacity);
        // Started only now because identify reads from the same reader, and two readers would take
        // each other's messages. The reader is handed on, not replaced: messages that came in the
        // same read as the relay's reply are still in its queue.
        asio::co_spawn(executor, read_relay(reader, connection.inbox, connection.sources),
                       asio::detached);
        // After a plain greeting nobody sends keepalives or checks last_heard, so a lost relay
        // shows only as an error on the stream.
        if (extended) {
            connection.keepalive_timer = std::make_shared<asio::steady_timer>(executor);
            asio::co_spawn(executor,
                           keep_alive(connection.writer, reader, connection.keepalive_timer),
                           asio::detached);
        }
        co_return connection;
    }
    co_return std::unexpected("the relay refused both resuming and registering");
}

awaitable<Awaited> next_relay_message(HostRelayConnection& relay, StopSignal& stop,
                                      std::optional<std::chrono::steady_clock::duration> limit) {
    // Checked first so that a stop wins over events already waiting in the inbox.
    if (stop.stopped()) {
        co_return StopRequested{};
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (limit) {
        timer.expires_after(*limit);
    } else {
        // receive_before needs a timer in either case; this one never fires, so without a limit
        // only an event or the stop ends the wait.
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    auto received = co_await receive_before(*relay.inbox, timer, &stop);
    if (!received) {
        // An empty result does not say which wait ended it, so the stop signal is asked; if the
        // time ran out as well, the stop wins.
        co_return stop.stopped() ? Awaited{StopRequested{}} : Awaited{TimedOut{}};
    }
    auto& [error, event] = *received;
    // The channel itself failed, as when close() cancels it during the wait. Errors from the relay
    // come inside the event instead and are returned below.
    if (error) {
        co_return link::LinkError::io(link::IoKind::ConnectionAborted);
    }
    if (!event) {
        co_return event.error();
    }
    co_return std::move(*event);
}

awaitable<std::optional<InboxEvent>> receive_before(RelayInbox& inbox, asio::steady_timer& timer,
                                                    StopSignal* stop) {
    using asio::experimental::deferred;
    using asio::experimental::wait_for_one;
    // The inbox is waited for first so that an event it hands over is never lost: whichever wait
    // ends first, an event already taken is returned.
    const auto taken = [](std::size_t first, const std::error_code& error) {
        // If the timer fires first while the receive has already taken an event, the receive's
        // error is not channel_cancelled, and the event is returned despite the timeout. Only a
        // receive that was really cancelled gives an empty result. A cancellation from close()
        // finishes the receive first, so it passes as an event with an error.
        return first == 0 || error != asio::experimental::error::channel_cancelled;
    };
    if (stop == nullptr) {
        auto [order, error, event, timer_error] =
            co_await asio::experimental::make_parallel_group(inbox.async_receive(deferred),
                                                             timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        (void)timer_error;
        if (!taken(order[0], error)) {
            co_return std::nullopt;
        }
        co_return InboxEvent{error, std::move(event)};
    }
    auto executor = co_await asio::this_coro::executor;
    // The group completes only when all three operations have finished, the cancelled ones
    // included, so stop->wait() has to react to cancellation or this would hang.
    auto [order, error, event, timer_error, stop_error] =
        co_await asio::experimental::make_parallel_group(
            inbox.async_receive(deferred), timer.async_wait(deferred),
            asio::co_spawn(executor, stop->wait(), deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    (void)stop_error;
    if (!taken(order[0], error)) {
        co_return std::nullopt;
    }
    co_return InboxEvent{error, std::move(event)};
}

std::string relay_message_name(const RelayMessage& message) {
    // Indexed by the variant's position, so the names must keep the order of RelayMessage's
    // alternatives, and a new alternative needs its name at the same place.
    static constexpr const char* kNames[] = {
        "Hello",   "HostChallenge", "HostRegister", "HostRegistered", "HostResume", "PairEnd",
        "Connect", "Accepted",      "Paired",       "Refused",        "Data"};
    return kNames[message.index()];
}

// Works once per token: the entry is erased, so the map does not grow with every pairing, and a
// second call returns "unknown". read_relay stores the source before it queues the Paired, so
// whoever has received that event finds it here.
std::string take_viewer_source(HostRelayConnection& relay, const protocol::PairingToken& token) {
    auto found = relay.sources->find(token);
    if (found == relay.sources->end()) {
        return "unknown";
    }
    const protocol::ViewerSource source = found->second;
    relay.sources->erase(found);
    // An IPv4 source uses only the first four bytes of the address array.
    if (!source.v6) {
        return asio::ip::address_v4(
                   {source.address[0], source.address[1], source.address[2], source.address[3]})
            .to_string();
    }
    return asio::ip::address_v6(source.address).to_string();
}

std::string refusal_text(protocol::RefuseReason reason) {
    switch (reason) {
        case protocol::RefuseReason::NotRegistered:
            return "not registered";
        case protocol::RefuseReason::Offline:
            return "offline";
        case protocol::RefuseReason::Busy:
            return "busy";
        case protocol::RefuseReason::TooManyAttempts:
            return "too many attempts from this address";
        case protocol::RefuseReason::ResumeFailed:
            return "the ID could not be resumed";
        case protocol::RefuseReason::Rejected:
            return "rejected";
    }
    // Reached for a value outside the named reasons, which is then shown as its number.
    return "reason " + std::to_string(static_cast<int>(reason));
}

std::string link_error_text(const link::LinkError& error) {
    switch (error.kind) {
        case link::LinkErrorKind::Io:
            // An end of stream gets its own words, since it means the relay hung up; other I/O
            // errors use the link's text.
            return error.io_kind() == link::IoKind::UnexpectedEof
                       ? "the relay closed the connection"
                       : std::string(link::io_kind_text(error.io_kind()));
        case link::LinkErrorKind::Refused:
            return "refused by the relay: " + refusal_text(error.refuse_reason());
        case link::LinkErrorKind::Protocol:
            return "the relay broke the protocol";
        case link::LinkErrorKind::TlsSetup:
            return "TLS setup or handshake failed";
    }
    return "unknown error";
}

}  // namespace kestrum::tools
