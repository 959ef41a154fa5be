#include "pairing.hpp"
#include "link/relay_link.hpp"
#include "link/use_result.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "event_log.hpp"
#include "protocol/session.hpp"
#include "recovery.hpp"
#include "running_session.hpp"
#include "video_loop.hpp"
#include "viewer_opening.hpp"

namespace kestrum::tools {

namespace {

using asio::awaitable;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using protocol::Bytes;
using protocol::ControlMessage;
using protocol::Session;
using Clock = std::chrono::steady_clock;

using link::use_result;

// False means that the write failed, which callers treat as the loss of the relay connection. The
// reason is logged here because the result does not carry it.
awaitable<bool> send_payload(HostRelayConnection& relay, const Bytes& payload) {
    auto sent = co_await link::send_data(*relay.writer, payload);
    if (!sent) {
        log_event("cannot send to the relay: " + link_error_text(sent.error()));
    }
    co_return sent.has_value();
}

// False has the same meaning as in send_payload: the connection is gone. A message that cannot be
// sealed is therefore logged and skipped, but not reported as false.
awaitable<bool> send_control(HostRelayConnection& relay, Session& session,
                             const ControlMessage& message) {
    auto record = protocol::seal_control(session.control, message);
    if (!record) {
        log_event("cannot seal a control message of type " +
                  std::to_string(protocol::control_type(message)));
        co_return true;  // the connection itself is fine
    }
    co_return co_await send_payload(relay, *record);
}

// The same PairEnd serves two purposes: it ends a pairing from the host's side, and through
// acknowledge_pair_end it answers one that the relay has ended.
awaitable<bool> drop_viewer(HostRelayConnection& relay) {
    auto sent = co_await link::send_message(*relay.writer, protocol::PairEnd{});
    co_return sent.has_value();
}

// Turns the viewer away with a reason it is shown, where the relay passes a refusal on;
// otherwise the pairing just ends and the viewer learns nothing more.
awaitable<bool> refuse_viewer(HostRelayConnection& relay, protocol::RefuseReason reason) {
    if (!relay.refusals) {
        co_return co_await drop_viewer(relay);
    }
    const protocol::RelayMessage refused = protocol::Refused{reason};
    auto sent = co_await link::send_message(*relay.writer, refused);
    co_return sent.has_value();
}

// The relay ended the pairing: a relay that took HostHello waits for this answer before it
// pairs the host again, so that nothing the host sent for this viewer reaches the next one.
awaitable<bool> acknowledge_pair_end(HostRelayConnection& relay) {
    // Without keepalives nothing is sent, and true lets the caller go on to the next viewer.
    if (!relay.keepalives) {
        co_return true;
    }
    co_return co_await drop_viewer(relay);
}

// After a refusal: give the viewer a moment to read it and leave, then drop it.
awaitable<PairingEnd> finish_refused(HostRelayConnection& relay, HostContext& context) {
    // Fixed once, before the loop, so a viewer that keeps sending cannot extend its stay. With a
    // limit of 2 s and a message after 1.5 s, the next wait is 0.5 s.
    const auto deadline = Clock::now() + context.leave_limit;
    for (;;) {
        // The deadline may pass while a message is being handled; the clamp then gives a wait of
        // zero and not a negative one.
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        auto awaited = co_await next_relay_message(relay, context.stop, left);
        if (std::holds_alternative<StopRequested>(awaited)) {
            co_await drop_viewer(relay);
            co_return PairingEnd::Stopped;
        }
        if (std::holds_alternative<link::LinkError>(awaited)) {
            co_return PairingEnd::RelayLost;
        }
        if (std::holds_alternative<TimedOut>(awaited)) {
            // co_await binds more tightly than ?:, so the choice is made on the result of the
            // send. The same form is used further down.
            co_return co_await drop_viewer(relay) ? PairingEnd::Idle : PairingEnd::RelayLost;
        }
        const auto& message = std::get<protocol::RelayMessage>(awaited);
        if (std::holds_alternative<protocol::PairEnd>(message)) {
            co_return co_await acknowledge_pair_end(relay) ? PairingEnd::Idle
                                                           : PairingEnd::RelayLost;
        }
        // Data may have been sent before the viewer saw the refusal, so it is discarded and the
        // wait goes on. Any other message is out of place here and costs the connection.
        if (!std::holds_alternative<protocol::Data>(message)) {
            co_return PairingEnd::RelayLost;
        }
    }
}

// The viewer's next Data payload during the opening, or how the pairing ends instead.
awaitable<std::variant<Bytes, PairingEnd>> opening_payload(HostRelayConnection& relay,
                                                           HostContext& context,
                                                           std::string_view waiting_for) {
    // Each call gets the full answer_limit, so the hello and the request are timed separately.
    auto awaited = co_await next_relay_message(relay, context.stop, context.answer_limit);
    if (std::holds_alternative<StopRequested>(awaited)) {
        co_await drop_viewer(relay);
        co_return PairingEnd::Stopped;
    }
    if (auto* error = std::get_if<link::LinkError>(&awaited)) {
        log_event("relay connection lost: " + link_error_text(*error));
        co_return PairingEnd::RelayLost;
    }
    if (std::holds_alternative<TimedOut>(awaited)) {
        log_event("no " + std::string(waiting_for) + " from the viewer in time; dropping it");
        co_return co_await drop_viewer(relay) ? PairingEnd::Idle : PairingEnd::RelayLost;
    }
    auto& message = std::get<protocol::RelayMessage>(awaited);
    if (auto* data = std::get_if<protocol::Data>(&message)) {
        co_return std::move(data->payload);
    }
    if (std::holds_alternative<protocol::PairEnd>(message)) {
        log_event("the viewer left before the session started");
        co_return co_await acknowledge_pair_end(relay) ? PairingEnd::Idle : PairingEnd::RelayLost;
    }
    log_event("unexpected " + relay_message_name(message) + " from the relay");
    // The connection may still be up, but after a message that does not belong here it is no
    // longer used: RelayLost makes the caller close it and connect again.
    co_return PairingEnd::RelayLost;
}

// ---- the running session ----

std::string kbit(int bits_per_second) {
    return std::to_string((bits_per_second + 500) / 1000) + " kbit/s";
}

std::string bitrate_figures(const SessionState& state) {
    const RateController& rate = state.rate;
    if (!state.adaptive_bitrate) {
        return "bitrate fixed at " + kbit(rate.ceiling());
    }
    return "bitrate at the end " + kbit(rate.bitrate()) + ", lowest " + kbit(rate.lowest()) + ", " +
           std::to_string(rate.cuts()) + " cuts in " + std::to_string(rate.reports()) +
           " receive reports, " + std::to_string(state.ticks_held_back) +
           " ticks held back for the bitrate";
}

awaitable<void> drain_outbox(HostRelayConnection& relay, Session& session, SessionState& state) {
    for (;;) {
        auto [error, message] = co_await state.outbox.async_receive(use_result);
        // An empty message is the end mark that session_tasks puts in last.
        if (error || !message) {
            co_return;
        }
        // After a failed send the loop goes on receiving but sends nothing more. If it returned
        // here, session_tasks could wait without end to put its last messages into a full outbox.
        // run_session reads relay_ok once both tasks are done.
        if (state.relay_ok && !co_await send_control(relay, session, *message)) {
            state.relay_ok = false;
        }
    }
}

awaitable<SessionEnd> control_loop(HostRelayConnection& relay, Session& session,
                                   SessionState& state, VideoSource& source, HostContext& context) {
    // A viewer that is frozen, or gone without a word, must not keep the host.
    asio::steady_timer silence(co_await asio::this_coro::executor);
    silence.expires_after(context.silence_limit);
    for (;;) {
        auto received = co_await receive_before(*relay.inbox, silence);
        if (!received) {
            log_event("no word from the viewer for " +
                      std::to_string(context.silence_limit.count()) + " ms; ending the session");
            co_return SessionEnd::ViewerSilent;
        }
        auto [error, event] = std::move(*received);
        if (error == asio::experimental::error::channel_cancelled) {
            co_return SessionEnd::Stopping;  // called off: the session ended elsewhere
        }
        if (error || !event) {
            log_event("relay connection lost: " +
                      (error ? std::string("closed") : link_error_text(event.error())));
            co_return SessionEnd::RelayLost;
        }
        if (std::holds_alternative<protocol::PairEnd>(*event)) {
            log_event("the viewer left");
            co_return SessionEnd::ViewerLeft;
        }
        auto* data = std::get_if<protocol::Data>(&*event);
        if (!data) {
            log_event("unexpected " + relay_message_name(*event) + " from the relay");
            co_return SessionEnd::RelayLost;
        }
        auto message = protocol::open_control(session.control, data->payload);
        if (!message) {
            continue;  // a record that does not open costs only itself
        }
        silence.expires_after(context.silence_limit);
        state.recovery.viewer_heard(Clock::now());
        if (auto* ping = std::get_if<protocol::Ping>(&*message)) {
            ++state.pings;
            state.outbox.try_send(std::error_code{}, protocol::Pong{ping->stamp_ms});
        } else if (auto* pointer = std::get_if<protocol::Pointer>(&*message)) {
            if (context.input_log) {
                context.input_log->pointer(pointer->x, pointer->y, pointer->buttons,
                                           pointer->wheel);
            }
            source.pointer(pointer->x, pointer->y, pointer->buttons, pointer->wheel);
        } else if (auto* key = std::get_if<protocol::Key>(&*message)) {
            if (context.input_log) {
                context.input_log->key(key->scan, key->flags);
            }
            source.key(key->scan, key->flags);
        } else if (std::holds_alternative<protocol::FrameLost>(*message)) {
            if (auto round_trip = tcp_round_trip(relay.tcp_socket)) {
                state.recovery.set_round_trip(round_trip->smoothed, round_trip->variation);
            }
            state.fec.frame_lost();
            state.recovery.frame_lost(Clock::now());
        } else if (auto* report = std::get_if<protocol::ReceiveReport>(&*message)) {
            if (state.adaptive_bitrate) {  // not asked for otherwise
                state.rate.on_report(*report, Clock::now());
            }
        } else if (std::holds_alternative<protocol::Bye>(*message)) {
            log_event("the viewer said goodbye");
            co_return SessionEnd::ViewerBye;
        }
    }
}

// Runs the session's tasks until one of them ends it, then closes the outbox behind a Bye
// where the viewer should be told.
awaitable<SessionEnd> session_tasks(HostRelayConnection& relay, Session& session,
                                    SessionState& state, VideoSource& source, MediaSender& media,
                                    HostContext& context) {
    // The first of the three to finish decides, and || cancels the others and waits for them.
    // Index 0 is the control loop, 1 the video loop and 2 the stop signal, for which `end` keeps
    // its initial Stopping. The results are taken by index because both loops return the same
    // type.
    auto ended =
        co_await (control_loop(relay, session, state, source, context) ||
                  video_loop(session, state, source, media, context) || context.stop.wait());
    SessionEnd end = SessionEnd::Stopping;
    if (ended.index() == 0) {
        end = std::get<0>(ended);
    } else if (ended.index() == 1) {
        end = std::get<1>(ended);
    }
    // In the other cases a Bye has no use: the viewer has left or said goodbye itself, or the
    // relay is lost.
    if (end == SessionEnd::SourceFailed || end == SessionEnd::Stopping ||
        end == SessionEnd::ViewerSilent) {
        co_await state.outbox.async_send(std::error_code{}, ControlMessage{protocol::Bye{}},
                                         use_result);
    }
    // Has to come last. drain_outbox first sends what was queued before it, the Bye included, and
    // then returns; without this mark it would wait for ever and run_session would not finish.
    co_await state.outbox.async_send(std::error_code{}, std::nullopt, use_result);
    co_return end;
}

awaitable<PairingEnd> run_session(HostRelayConnection& relay, Session& session,
                                  const protocol::PairingToken& token, HostContext& context) {
    auto executor = co_await asio::this_coro::executor;
    auto source = context.make_source();
    if (!source) {
        log_event("no picture source; ending the session");
        co_await send_control(relay, session, protocol::Bye{});
        co_return co_await drop_viewer(relay) ? PairingEnd::Idle : PairingEnd::RelayLost;
    }
    asio::ip::udp::socket socket(executor);
    std::error_code error;
    socket.open(context.options.relay_udp.protocol(), error);
    if (error) {
        log_event("cannot open a datagram socket: " + error.message());
        co_return PairingEnd::RelayLost;
    }
    link::enlarge_socket_buffers(socket, link::kMediaSocketBuffer,
                                 link::SocketBuffers::ReceiveAndSend);
    MediaSender media(socket, context.options.relay_udp, token);
    SessionState state(executor, context.options);
    if (state.adaptive_bitrate) {
        // After the Accept, so that a viewer that does not know the kind is already past the
        // answer it waits for and lets it pass.
        state.outbox.try_send(std::error_code{},
                              protocol::ReceiveReportsWanted{kReceiveReportPeriodMs});
    }

    const SessionEnd end = co_await (drain_outbox(relay, session, state) &&
                                     session_tasks(relay, session, state, *source, media, context));
    log_event("session figures: " + std::to_string(state.recovery.frames_lost()) +
              " FrameLost, recoveries " + std::to_string(state.recovery.recoveries()) +
              ", FrameLost let pass " + std::to_string(state.recovery.let_pass()) +
              ", parity datagrams " + std::to_string(state.parity_sent) + ", key frames " +
              std::to_string(state.frames[1]) + " of " +
              std::to_string(state.frame_bytes[1] / std::max<std::uint64_t>(state.frames[1], 1)) +
              " bytes on average, other frames " +
              std::to_string(state.frame_bytes[0] / std::max<std::uint64_t>(state.frames[0], 1)) +
              ", key frames while the viewer was quiet " +
              std::to_string(state.recovery.quiet_keys()) + ", " + bitrate_figures(state));
    source->release_all();  // nothing stays pressed for a viewer that has gone
    if (end == SessionEnd::RelayLost || !state.relay_ok) {
        co_return PairingEnd::RelayLost;
    }
    if (end == SessionEnd::ViewerLeft) {
        co_return co_await acknowledge_pair_end(relay) ? PairingEnd::Idle : PairingEnd::RelayLost;
    }
    if (end == SessionEnd::Stopping) {
        log_event("stopping: said goodbye to the viewer");
    }
    const bool dropped = co_await drop_viewer(relay);
    if (end == SessionEnd::Stopping) {
        co_return PairingEnd::Stopped;
    }
    co_return dropped ? PairingEnd::Idle : PairingEnd::RelayLost;
}

}  // namespace

awaitable<PairingEnd> serve_viewer(HostRelayConnection& relay, const protocol::PairingToken& token,
                                   HostContext& context) {
    const std::string source = take_viewer_source(relay, token);
    // Checked before the opening, so a source that must wait gets no chance to try another
    // password.
    if (const auto wait = context.guesses.wait_for(source, Clock::now());
        wait > Clock::duration{}) {
        // Rounded up, so that a remaining 200 ms is logged as 1 s and not as 0.
        log_event("a viewer from " + source + " was turned away: failed passwords, " +
                  std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) +
                  " s to wait");
        co_return co_await refuse_viewer(relay, protocol::RefuseReason::TooManyAttempts)
            ? PairingEnd::Idle
            : PairingEnd::RelayLost;
    }
    log_event("a viewer from " + source + " was paired");

    ViewerOpening opening(context.password, relay.host_id, context.identity);
    auto hello = co_await opening_payload(relay, context, "hello");
    if (auto* end = std::get_if<PairingEnd>(&hello)) {
        co_return *end;
    }
    auto host_hello = opening.on_hello(std::get<Bytes>(hello));
    if (!host_hello) {
        log_event("the viewer's hello was refused (session error " +
                  std::to_string(static_cast<int>(host_hello.error())) + ")");
        co_return co_await drop_viewer(relay) ? PairingEnd::Idle : PairingEnd::RelayLost;
    }
    // Taken only after on_hello has succeeded. The reference comes from `opening`, which must stay
    // in scope for as long as the session is used.
    Session& session = opening.session();
    if (!co_await send_payload(relay, *host_hello)) {
        co_return PairingEnd::RelayLost;
    }

    auto request = co_await opening_payload(relay, context, "request");
    if (auto* end = std::get_if<PairingEnd>(&request)) {
        co_return *end;
    }
    const ViewerOpening::Verdict verdict = opening.on_request(std::get<Bytes>(request));
    if (verdict == ViewerOpening::Verdict::WrongPassword) {
        // Different passwords give different keys. The viewer cannot open this Deny either,
        // but an answer tells it that the host did not accept, rather than leaving it hanging.
        context.guesses.record_failure(source, Clock::now());
        log_event("a viewer from " + source + " failed the password");
        if (!co_await send_control(relay, session, protocol::Deny{})) {
            co_return PairingEnd::RelayLost;
        }
        co_return co_await finish_refused(relay, context);
    }
    // Each verdict other than WrongPassword counts as a right password. Success is recorded before
    // the host decides whether to accept, so a viewer denied by --deny is not counted as a failed
    // guess.
    context.guesses.record_success(source);
    if (verdict != ViewerOpening::Verdict::Request || context.options.deny) {
        log_event(context.options.deny ? "denied the viewer (--deny)"
                                       : "the viewer opened with something other than a request");
        if (!co_await send_control(relay, session, protocol::Deny{})) {
            co_return PairingEnd::RelayLost;
        }
        co_return co_await finish_refused(relay, context);
    }
    // Sent directly and not through the outbox, which exists only once run_session has begun. It
    // therefore goes out before anything the session queues.
    if (!co_await send_control(relay, session, protocol::Accept{})) {
        co_return PairingEnd::RelayLost;
    }
    log_event("session started");
    const PairingEnd end = co_await run_session(relay, session, token, context);
    log_event("session ended");
    co_return end;
}

}  // namespace kestrum::tools
