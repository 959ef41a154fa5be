// The connecting phase of the session pump: configuration, relay, handshake, pinning and the
// host's answer. The running session is in pump_running.cpp.
#include "viewer/pump.hpp"

#include <algorithm>
#include <exception>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "desk/session_client.hpp"
#include "link/use_result.hpp"
#include "viewer/pump_running.hpp"

namespace kestrum::viewer {
namespace {

using protocol::RefuseReason;

std::string_view desk_error_text(const desk::DeskError& error) {
    switch (error.kind()) {
        case desk::DeskErrorKind::Link:
            return relay_error_text(error.link_error());
        case desk::DeskErrorKind::SessionLayer:
            if (error.session_error() == protocol::SessionError::BadPassword) {
                return "Wrong password";
            }
            if (error.session_error() == protocol::SessionError::HostKeyChanged) {
                return kHostKeyChangedText;
            }
            break;
        case desk::DeskErrorKind::Assembly:
            break;
    }
    return "Could not start the session";
}

std::optional<protocol::PublicKey> pinned_key(const ViewerStore& store, std::uint64_t host_id) {
    auto pin = store.pins.find(host_id);
    if (pin == store.pins.end()) {
        return std::nullopt;
    }
    return pin->second;
}

// The connecting phase's time limit (kConnectLimit): once it is up, the relay stream is closed,
// so that whichever step waits on it fails. The host's answer disarms it.
class ConnectDeadline {
  public:
    ConnectDeadline(const asio::any_io_executor& executor, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>()), timer_(executor, limit) {
        timer_.async_wait([state = state_](const std::error_code& error) {
            if (error || !state->armed) {
                return;
            }
            state->expired = true;
            if (auto stream = state->stream.lock()) {
                stream->close();
            }
        });
    }
    ConnectDeadline(const ConnectDeadline&) = delete;
    ConnectDeadline& operator=(const ConnectDeadline&) = delete;
    ~ConnectDeadline() { disarm(); }

    // The stream to close; one opened after the limit was up is closed at once.
    void watch(const std::shared_ptr<link::ByteStream>& stream) {
        state_->stream = stream;
        if (state_->expired) {
            stream->close();
        }
    }
    void disarm() {
        state_->armed = false;
        timer_.cancel();
    }
    bool expired() const { return state_->expired; }

  private:
    struct State {
        bool armed = true;
        bool expired = false;
        std::weak_ptr<link::ByteStream> stream;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

// The limits of opening the relay stream, none longer than the whole connecting phase.
link::TimeLimits within(link::TimeLimits limits, std::chrono::milliseconds connect_limit) {
    limits.tcp_connect = std::min(limits.tcp_connect, connect_limit);
    limits.tls_handshake = std::min(limits.tls_handshake, connect_limit);
    return limits;
}

// A session the host accepted: the link and the core that go on into the running session.
struct AcceptedSession {
    link::RelayLink link;
    std::unique_ptr<desk::ViewerSession> core;
};

asio::awaitable<void> run_connection(SessionStart start, PumpSettings settings);

}  // namespace

std::string_view relay_error_text(const link::LinkError& error) {
    switch (error.kind) {
        case link::LinkErrorKind::Io:
            return "Relay connection failed";
        case link::LinkErrorKind::Protocol:
            return "Relay rejected the connection";
        case link::LinkErrorKind::TlsSetup:
            return "Set KESTRUM_TLS_CA and KESTRUM_TLS_NAME";
        case link::LinkErrorKind::Refused:
            break;
    }
    switch (error.refuse_reason()) {
        case RefuseReason::NotRegistered:
            return "That id is not registered";
        case RefuseReason::Offline:
            return "Host is offline";
        case RefuseReason::Busy:
            return "Host is busy";
        case RefuseReason::TooManyAttempts:
            return "Too many attempts";
        case RefuseReason::ResumeFailed:
            return "Could not resume this id";
        case RefuseReason::Rejected:
            break;
    }
    return "Relay rejected the connection";
}

asio::awaitable<void> run_session(SessionStart start, PumpSettings settings) {
    const StatusHandle status = start.status;
    try {
        co_await run_connection(std::move(start), std::move(settings));
    } catch (const std::exception&) {
        // Nothing on the way is meant to throw, but what does (no memory for a picture, say)
        // still ends the session with a text instead of a window that looks connected and
        // shows no more pictures.
        set_status(*status, "Connection lost");
    }
    status->with([](SharedStatus& record) { record.ended = true; });
}

namespace {

// Completes once the stop flag is raised (looked at every kStopPoll), or when cancelled.
asio::awaitable<void> until_raised(StopFlagHandle stop) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!stop->is_raised()) {
        poll.expires_after(kStopPoll);
        auto [error] = co_await poll.async_wait(link::use_result);
        if (error) {
            co_return;
        }
    }
}

// The connecting phase, from the relay connect to the host's answer: the accepted session, or
// nothing once the status says why not.
asio::awaitable<std::optional<AcceptedSession>> connect_to_host(SessionStart& start,
                                                                const PumpSettings& settings) {
    ConnectDeadline deadline(co_await asio::this_coro::executor, settings.connect_limit);
    const std::string_view timed_out =
        relay_error_text(link::LinkError::io(link::IoKind::TimedOut));
    // Whatever a step's failure, once the time is up it is the time that is reported: the
    // closed stream is how the step learnt of it.
    auto fail = [&](std::string_view text) {
        set_status(*start.status, deadline.expired() ? timed_out : text);
    };

    const auto limits = within(settings.limits, settings.connect_limit);
    auto stream =
        co_await link::open_client_stream(settings.relay.relay, settings.relay.tls, limits);
    if (!stream) {
        fail(relay_error_text(stream.error()));
        co_return std::nullopt;
    }
    deadline.watch(*stream);
    auto [reader, writer] = link::split_relay_stream(std::move(*stream));
    auto link = co_await link::join_host(reader, writer, start.host_id, settings.relay.relay_udp);
    if (!link) {
        fail(relay_error_text(link.error()));
        co_return std::nullopt;
    }

    // The file as it is now, not as it was when the window opened: a pin another viewer made
    // meanwhile must not be taken for a first contact.
    reload_pins(start.store);
    auto pinned = pinned_key(start.store, start.host_id);
    auto session = co_await desk::establish_session(link->reader, link->writer, start.password,
                                                    start.host_id, start.store.identity, pinned);
    if (!session) {
        fail(desk_error_text(session.error()));
        co_return std::nullopt;
    }
    const protocol::PublicKey host_key = session->host_key;

    auto answer = co_await link::recv_data(link->reader);
    deadline.disarm();
    if (!answer) {
        fail(relay_error_text(answer.error()));
        co_return std::nullopt;
    }
    // An answer that came as the time ran out is too late: the stream is closed by now.
    if (deadline.expired()) {
        set_status(*start.status, timed_out);
        co_return std::nullopt;
    }
    auto core = std::make_unique<desk::ViewerSession>(std::move(*session));
    for (const auto& action : core->handle(desk::RelayPayload{std::move(*answer), now_ms()})) {
        if (const auto* shown = std::get_if<desk::ShowStatus>(&action)) {
            set_status(*start.status, shown->text);
        }
    }
    // A first-seen key is pinned once the host has shown it knows the password, by an answer
    // sealed under the session's keys (Accept or Deny). Anyone can sign a handshake; pinning
    // before that would let whoever answered first, the relay included, be remembered as the
    // host. A pin that cannot be written leaves the session going, the key just not remembered.
    if (!pinned && core->host_proved_password()) {
        (void)save_pin(start.store.dir, start.store.pins, start.host_id, host_key);
    }
    if (core->state() != desk::ViewerSession::State::Running) {
        co_return std::nullopt;
    }
    start.status->with([](SharedStatus& record) { record.accepted = true; });
    co_return AcceptedSession{std::move(*link), std::move(core)};
}

asio::awaitable<void> run_connection(SessionStart start, PumpSettings settings) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first cancels the other: a raised stop flag (Esc while connecting, or the
    // window closed) ends the connecting phase at once, whatever step it waits in, and its
    // sockets are closed as it unwinds.
    auto connected = co_await (connect_to_host(start, settings) || until_raised(start.stop));
    if (connected.index() == 1) {
        set_status(*start.status, kCancelledText);
        co_return;
    }
    auto& accepted = std::get<0>(connected);
    if (!accepted) {
        co_return;
    }
    co_await run_accepted_session(start, accepted->link, *accepted->core, settings);
}

}  // namespace

void run_session_thread(SessionStart start, PumpSettings settings) {
    asio::io_context runtime(1);
    asio::co_spawn(runtime, run_session(std::move(start), std::move(settings)),
                   [&runtime](std::exception_ptr) { runtime.stop(); });
    runtime.run();
}

}  // namespace kestrum::viewer
