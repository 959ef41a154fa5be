#include "relay_client.hpp"

#include <fstream>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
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
using asio::experimental::awaitable_operators::operator||;
using protocol::RelayMessage;

constexpr std::size_t kInboxCapacity = 64;

awaitable<std::expected<std::shared_ptr<link::ByteStream>, std::string>> open_stream(
    const HostOptions& options) {
    if (link::is_loopback_relay(options.relay.address())) {
        auto stream = co_await link::open_plain_stream(options.relay);
        if (!stream) {
            co_return std::unexpected("cannot reach the relay: " + link_error_text(stream.error()));
        }
        co_return *stream;
    }
    if (!options.tls_ca || !options.tls_name) {
        co_return std::unexpected(
            "a relay not on loopback needs KESTRUM_TLS_CA and KESTRUM_TLS_NAME (or --tls-ca and "
            "--tls-name)");
    }
    std::ifstream file(*options.tls_ca, std::ios::binary);
    if (!file) {
        co_return std::unexpected("cannot read " + options.tls_ca->string());
    }
    const protocol::Bytes pem((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    auto config = link::make_tls_client_config(*options.tls_name, pem);
    if (!config) {
        co_return std::unexpected("unusable TLS settings in " + options.tls_ca->string() +
                                  " or the name " + *options.tls_name);
    }
    auto stream = co_await link::open_tls_stream(options.relay, std::move(*config));
    if (!stream) {
        co_return std::unexpected("cannot reach the relay over TLS: " +
                                  link_error_text(stream.error()));
    }
    co_return *stream;
}

awaitable<void> read_relay(std::shared_ptr<link::RelayReader> reader,
                           std::shared_ptr<RelayInbox> inbox) {
    for (;;) {
        RelayEvent event = co_await link::recv_message(*reader);
        const bool failed = !event.has_value();
        auto [error] = co_await inbox->async_send(
            std::error_code{}, std::move(event), asio::experimental::as_tuple(asio::use_awaitable));
        if (error || failed) {
            co_return;
        }
    }
}

struct Identified {
    std::uint64_t host_id;
};

// The relay would not resume the stored ID; registering anew is the way on.
struct ResumeRefused {};

// Greets the relay and answers its challenge: resumes `stored_id` when there is one, else
// registers. Other failures are texts for the log.

awaitable<std::expected<Identified, std::variant<ResumeRefused, std::string>>> identify(
    link::RelayReader& reader, link::RelayWriter& writer, const protocol::Identity& identity,
    std::optional<std::uint64_t> stored_id) {
    using Failure = std::variant<ResumeRefused, std::string>;
    auto fail = [](std::string text) { return std::unexpected(Failure(std::move(text))); };

    if (auto sent = co_await link::send_message(writer, protocol::Hello{protocol::Role::Host});
        !sent) {
        co_return fail("cannot greet the relay: " + link_error_text(sent.error()));
    }
    auto challenge = co_await link::recv_message(reader);
    if (!challenge) {
        co_return fail("no challenge from the relay: " + link_error_text(challenge.error()));
    }
    const auto* host_challenge = std::get_if<protocol::HostChallenge>(&*challenge);
    if (!host_challenge) {
        co_return fail("the relay sent " + relay_message_name(*challenge) +
                       " instead of a challenge");
    }

    RelayMessage answer;
    if (stored_id) {
        answer = protocol::sign_resume(identity, *stored_id, host_challenge->challenge);
    } else {
        answer = protocol::sign_register(identity, host_challenge->challenge);
    }
    if (auto sent = co_await link::send_message(writer, answer); !sent) {
        co_return fail("cannot answer the relay: " + link_error_text(sent.error()));
    }

    auto reply = co_await link::recv_message(reader);
    if (!reply) {
        co_return fail("no answer from the relay: " + link_error_text(reply.error()));
    }
    if (const auto* registered = std::get_if<protocol::HostRegistered>(&*reply)) {
        co_return Identified{registered->host_id};
    }
    if (const auto* refused = std::get_if<protocol::Refused>(&*reply)) {
        if (stored_id && refused->reason == protocol::RefuseReason::ResumeFailed) {
            co_return std::unexpected(Failure(ResumeRefused{}));
        }
        co_return fail("the relay refused the host (reason " +
                       std::to_string(static_cast<int>(refused->reason)) + ")");
    }
    co_return fail("the relay sent " + relay_message_name(*reply) + " instead of an ID");
}

}  // namespace

HostRelayConnection::~HostRelayConnection() {
    close();
}

void HostRelayConnection::close() {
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
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto stream = co_await open_stream(options);
        if (!stream) {
            co_return std::unexpected(stream.error());
        }
        const int tcp_socket = (*stream)->tcp_socket().native_handle();
        auto [reader, writer] = link::split_relay_stream(std::move(*stream));
        auto identified = co_await identify(reader, writer, identity, stored_id);
        if (!identified) {
            writer.close();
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
        connection.tcp_socket = tcp_socket;
        connection.newly_registered = !stored_id || *stored_id != identified->host_id;
        if (connection.newly_registered) {
            if (auto saved = store.save_host_id(identified->host_id); !saved) {
                log_event("cannot store the host ID: " + saved.error());
            }
        }
        auto executor = co_await asio::this_coro::executor;
        connection.writer = std::make_shared<link::RelayWriter>(std::move(writer));
        connection.inbox = std::make_shared<RelayInbox>(executor, kInboxCapacity);
        asio::co_spawn(
            executor,
            read_relay(std::make_shared<link::RelayReader>(std::move(reader)), connection.inbox),
            asio::detached);
        co_return connection;
    }
    co_return std::unexpected("the relay refused both resuming and registering");
}

awaitable<Awaited> next_relay_message(HostRelayConnection& relay, StopSignal& stop,
                                      std::optional<std::chrono::steady_clock::duration> limit) {
    if (stop.stopped()) {
        co_return StopRequested{};
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (limit) {
        timer.expires_after(*limit);
    } else {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    constexpr auto use = asio::experimental::as_tuple(asio::use_awaitable);
    auto result =
        co_await (relay.inbox->async_receive(use) || timer.async_wait(use) || stop.wait());
    if (result.index() == 0) {
        auto& [error, event] = std::get<0>(result);
        if (error) {
            co_return link::LinkError::io(link::IoKind::ConnectionAborted);
        }
        if (!event) {
            co_return event.error();
        }
        co_return std::move(*event);
    }
    if (result.index() == 1) {
        co_return TimedOut{};
    }
    co_return StopRequested{};
}

std::string relay_message_name(const RelayMessage& message) {
    static constexpr const char* kNames[] = {
        "Hello",   "HostChallenge", "HostRegister", "HostRegistered", "HostResume", "PairEnd",
        "Connect", "Accepted",      "Paired",       "Refused",        "Data"};
    return kNames[message.index()];
}

std::string link_error_text(const link::LinkError& error) {
    switch (error.kind) {
        case link::LinkErrorKind::Io:
            return error.io_kind() == link::IoKind::UnexpectedEof
                       ? "the relay closed the connection"
                       : "I/O error " + std::to_string(error.payload);
        case link::LinkErrorKind::Refused:
            return "refused by the relay (reason " + std::to_string(error.payload) + ")";
        case link::LinkErrorKind::Protocol:
            return "the relay broke the protocol";
        case link::LinkErrorKind::TlsSetup:
            return "TLS setup or handshake failed";
    }
    return "unknown error";
}

}  // namespace kestrum::tools
