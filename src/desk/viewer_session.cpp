#include "desk/viewer_session.hpp"

#include <algorithm>
#include <limits>

#include "desk/session_client.hpp"

namespace kestrum::desk {
namespace {

// The sum is taken in 64 bits and then clamped: 4294967290 plus 10 gives 4294967295 instead of
// wrapping round to 4.
void add_saturating(std::uint32_t& counter, std::uint64_t amount) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(most, counter + amount));
}

}  // namespace

SessionActions ViewerSession::handle(SessionEvent event) {
    switch (state_) {
        case State::AwaitingAnswer:
            if (const auto* payload = std::get_if<RelayPayload>(&event)) {
                return on_answer(*payload);
            }
            // Everything else that comes before the answer is ignored, even Stop and RelayClosed:
            // neither changes the state here.
            return {};
        case State::Running:
            return on_running(event);
        case State::Ended:
            break;
    }
    return {};
}

SessionActions ViewerSession::handle_datagram(protocol::ByteView datagram,
                                              std::uint32_t arrival_ms) {
    if (state_ != State::Running) {
        return {};
    }
    return on_any_datagram(datagram, arrival_ms);
}

SessionActions ViewerSession::on_answer(const RelayPayload& payload) {
    auto answer = protocol::open_control(session_.control, payload.bytes);
    // Set for any message that opens, even one that is neither Accept nor Deny and so ends the
    // session with kNotAcceptedText.
    host_proved_password_ = answer.has_value();
    if (answer && std::holds_alternative<protocol::Accept>(*answer)) {
        state_ = State::Running;
        return {ShowStatus{kAcceptedText}};
    }
    if (answer && std::holds_alternative<protocol::Deny>(*answer)) {
        return end(kDeniedText);
    }
    return end(kNotAcceptedText);
}

SessionActions ViewerSession::on_running(SessionEvent& event) {
    if (auto* datagram = std::get_if<Datagram>(&event)) {
        return on_any_datagram(datagram->bytes, datagram->arrival_ms);
    }
    if (const auto* payload = std::get_if<RelayPayload>(&event)) {
        heard_from_host_ = true;
        return on_relay_payload(*payload);
    }
    if (const auto* tick = std::get_if<Tick>(&event)) {
        return on_tick(*tick);
    }
    if (const auto* input = std::get_if<Input>(&event)) {
        return on_input(*input);
    }
    if (const auto* decoded = std::get_if<PictureDecoded>(&event)) {
        add_saturating(decoded_pictures_, 1);
        timings_.add(decoded->decode_time, decoded->stamp, decoded->picture_ms);
        decode_failure_asked_.reset();
        return {};
    }
    if (const auto* failed = std::get_if<DecodeFailed>(&event)) {
        return on_decode_failed(*failed);
    }
    if (const auto* failed = std::get_if<SendFailed>(&event)) {
        return on_send_failed(*failed);
    }
    if (std::holds_alternative<RelayClosed>(event)) {
        return end(kConnectionLostText);
    }
    if (std::holds_alternative<InputClosed>(event)) {
        return end(std::nullopt);
    }
    // Stop: one Bye if it can be sealed, and no text.
    SessionActions actions;
    if (auto bye = seal(protocol::Bye{}, SendPurpose::Bye)) {
        actions.push_back(std::move(*bye));
    }
    state_ = State::Ended;
    actions.push_back(SessionEnded{});
    return actions;
}

// Any datagram shows the way from the host open, whatever it holds.
SessionActions ViewerSession::on_any_datagram(protocol::ByteView datagram,
                                              std::uint32_t arrival_ms) {
    heard_from_host_ = true;
    datagram_seen_ = true;
    if (!showing_no_datagrams_) {
        return on_datagram(datagram, arrival_ms);
    }
    showing_no_datagrams_ = false;
    SessionActions actions{ShowStatus{kAcceptedText}};
    for (auto& action : on_datagram(datagram, arrival_ms)) {
        actions.push_back(std::move(action));
    }
    return actions;
}

// Every datagram counts towards the received bytes, whatever it holds.
SessionActions ViewerSession::on_datagram(protocol::ByteView datagram, std::uint32_t arrival_ms) {
    add_saturating(received_bytes_, datagram.size());
    reports_.count_datagram(datagram.size());
    if (datagram.empty()) {
        return {};
    }
    switch (datagram[0]) {
        case protocol::kVideoRecordKind:
            return on_video_record(datagram, arrival_ms);
        case protocol::kCursorRecordKind:
            return on_cursor_record(datagram);
        case protocol::kParityRecordKind:
            return on_assembly(receive_parity(assembler_, session_.parity, datagram));
        default:
            return {};
    }
}

SessionActions ViewerSession::on_cursor_record(protocol::ByteView datagram) {
    auto position = protocol::open_cursor(session_.cursor, datagram);
    if (!position) {
        return {};
    }
    return {CursorMoved{*position}};
}

// Only a datagram that opens can tell the queue delay.
SessionActions ViewerSession::on_video_record(protocol::ByteView datagram,
                                              std::uint32_t arrival_ms) {
    std::optional<std::uint32_t> stamp;
    auto outcome = receive_media(assembler_, session_.video, datagram, &stamp);
    if (stamp) {
        reports_.count_video(arrival_ms, *stamp);
    }
    return on_assembly(std::move(outcome));
}

SessionActions ViewerSession::on_assembly(
    std::expected<protocol::AssemblyOutcome, DeskError> outcome) {
    if (!outcome) {
        return {};
    }
    switch (outcome->status) {
        case protocol::AssemblyStatus::Dropped:
            add_saturating(lost_frames_, 1);
            reports_.count_lost_frame();
            if (auto frame_lost = seal(protocol::FrameLost{}, SendPurpose::FrameLost)) {
                return {std::move(*frame_lost)};
            }
            return {};
        case protocol::AssemblyStatus::Complete:
            reports_.count_frame();
            return {DecodeFrame{std::move(outcome->frame->data), outcome->frame->stamp}};
        case protocol::AssemblyStatus::Pending:
            break;
    }
    return {};
}

SessionActions ViewerSession::on_relay_payload(const RelayPayload& payload) {
    auto message = protocol::open_control(session_.control, payload.bytes);
    if (!message) {
        return {};
    }
    if (std::holds_alternative<protocol::Deny>(*message) ||
        std::holds_alternative<protocol::Bye>(*message)) {
        return end(kDisconnectedText);
    }
    if (const auto* wanted = std::get_if<protocol::ReceiveReportsWanted>(&*message)) {
        reports_.want(wanted->period_ms);
        return {};
    }
    if (auto* shape = std::get_if<protocol::CursorShape>(&*message)) {
        return {CursorShapeChanged{std::move(*shape)}};
    }
    if (const auto* pong = std::get_if<protocol::Pong>(&*message)) {
        // A stamp from the future is not a round trip.
        if (payload.now_ms >= pong->stamp_ms) {
            return {RoundTrip{static_cast<std::uint32_t>(payload.now_ms - pong->stamp_ms)}};
        }
    }
    // Anything else, a Ping from the host included, needs no answer.
    return {};
}

bool ViewerSession::host_silent_past_limit(const Tick& tick) {
    // Silence is measured between due instants of ticks, not from arrival times. If the tick due
    // at 10 s finds that something came and nothing follows, the tick due at 25 s sees 15 s and
    // reports the limit reached. The call also clears heard_from_host_, so it must be made once
    // per tick.
    if (heard_from_host_ || !last_heard_tick_) {
        last_heard_tick_ = tick.due;
        heard_from_host_ = false;
        return false;
    }
    return tick.due - *last_heard_tick_ >= kHostSilenceLimit;
}

void ViewerSession::add_udp_registration_actions(const Tick& tick, SessionActions& actions) {
    if (!first_tick_) {
        first_tick_ = tick.due;
        next_registration_repeat_ = tick.due + kRegistrationRepeatPeriod;
    } else if (!datagram_seen_) {
        // With ticks a second apart and the first at 0 s, the repeats go out from 1 s to 30 s and
        // then stop. The status below appears at 5 s and does not stop them.
        if (registration_repeats_ < kMaxRegistrationRepeats &&
            tick.due >= next_registration_repeat_) {
            ++registration_repeats_;
            next_registration_repeat_ = tick.due + kRegistrationRepeatPeriod;
            actions.push_back(RepeatUdpRegistration{});
        }
        if (!showing_no_datagrams_ && tick.due - *first_tick_ >= kNoDatagramsDelay) {
            showing_no_datagrams_ = true;
            actions.push_back(ShowStatus{kNoDatagramsText});
        }
    }
    // A separate test, not a branch of the one above: a datagram may come before the very first
    // tick, which then both starts the waiting times and sets the first keepalive.
    if (!datagram_seen_) {
        return;
    }
    // Counted from the first tick after the datagram, so a keepalive never comes early,
    // whenever in the tick period the datagram arrived.
    if (!next_keepalive_) {
        next_keepalive_ = tick.due + kUdpKeepalivePeriod;
    } else if (tick.due >= *next_keepalive_) {
        // Counted from this tick and not from the missed due time, so a long delay is not followed
        // by a burst of keepalives.
        next_keepalive_ = tick.due + kUdpKeepalivePeriod;
        actions.push_back(RepeatUdpRegistration{});
    }
}

// A record that cannot be sealed is left out like one whose send failed; the schedule goes on.
void ViewerSession::add_ping_and_report(const Tick& tick, SessionActions& actions) {
    if (!next_ping_ || tick.due >= *next_ping_) {
        next_ping_ = tick.due + kPingPeriod;
        if (auto ping = seal(protocol::Ping{tick.now_ms}, SendPurpose::Ping)) {
            actions.push_back(std::move(*ping));
        }
    }
    if (const auto report = reports_.on_tick(tick.due)) {
        if (auto record = seal(*report, SendPurpose::ReceiveReport)) {
            actions.push_back(std::move(*record));
        }
    }
}

SessionActions ViewerSession::on_tick(const Tick& tick) {
    if (host_silent_past_limit(tick)) {
        return end(kConnectionLostText);
    }
    SessionActions actions;
    add_udp_registration_actions(tick, actions);
    add_ping_and_report(tick, actions);
    if (!last_statistics_) {
        last_statistics_ = tick.due;
        return actions;
    }
    if (tick.due - *last_statistics_ < kStatisticsPeriod) {
        return actions;
    }
    actions.push_back(StatisticsReady{{.fps = decoded_pictures_,
                                       .kbps = received_bytes_ / 1000,
                                       .lost = lost_frames_,
                                       .failed_decodes = failed_decodes_,
                                       .decode_us = timings_.mean_decode_us(),
                                       .latency = timings_.latency()}});
    decoded_pictures_ = 0;
    received_bytes_ = 0;
    lost_frames_ = 0;
    failed_decodes_ = 0;
    timings_.reset();
    last_statistics_ = tick.due;
    return actions;
}

SessionActions ViewerSession::on_input(const Input& input) {
    // The explicit return type turns either alternative into a ControlMessage, since std::visit
    // needs the same result type for both.
    const auto message = std::visit(
        [](const auto& event) -> protocol::ControlMessage { return event; }, input.message);
    if (auto record = seal(message, SendPurpose::Input)) {
        return {std::move(*record)};
    }
    // Input that cannot be sealed is treated like input that could not be sent, as in
    // on_send_failed.
    return end(kConnectionLostText);
}

// The rule is kDecodeRetryPeriod's. The host cannot tell this FrameLost from one for a frame
// lost on the way, and answers it the same way, with a key frame.
SessionActions ViewerSession::on_decode_failed(const DecodeFailed& failed) {
    add_saturating(failed_decodes_, 1);
    // With failures at 0, 0.4 and 1.2 s and no picture between them, the first and the third ask;
    // the second is only counted.
    if (decode_failure_asked_ && failed.at - *decode_failure_asked_ < kDecodeRetryPeriod) {
        return {};
    }
    auto frame_lost = seal(protocol::FrameLost{}, SendPurpose::FrameLost);
    if (!frame_lost) {
        return {};
    }
    // Recorded only once the request is sealed, so after a failed seal the next decode failure may
    // ask without waiting.
    decode_failure_asked_ = failed.at;
    return {std::move(*frame_lost)};
}

// Input that does not reach the host ends the session; a lost Ping, FrameLost or Bye does not.
SessionActions ViewerSession::on_send_failed(const SendFailed& failed) {
    if (failed.purpose == SendPurpose::Input) {
        return end(kConnectionLostText);
    }
    return {};
}

std::optional<SendRecord> ViewerSession::seal(const protocol::ControlMessage& message,
                                              SendPurpose purpose) {
    auto sealed = protocol::seal_control(session_.control, message);
    if (!sealed) {
        return std::nullopt;
    }
    // The purpose travels with the record because a SendFailed has to name it, and on_send_failed
    // decides by it alone.
    return SendRecord{std::move(*sealed), purpose};
}

SessionActions ViewerSession::end(std::optional<std::string_view> text) {
    state_ = State::Ended;
    SessionActions actions;
    if (text) {
        actions.push_back(ShowStatus{*text});
    }
    // Comes last because the caller carries the actions out in order: the closing text, if there
    // is one, is shown before the session is over.
    actions.push_back(SessionEnded{});
    return actions;
}

}  // namespace kestrum::desk
