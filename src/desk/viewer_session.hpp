#pragma once

// The viewer's half of an established session as a state machine without any I/O: the host's
// answer to Request, then the running session's rules (record dispatch by kind, frame
// reassembly, FrameLost, Ping, Pong, statistics and the ways a session ends). Events go in
// through `handle`; what the caller must do comes back as actions, to be carried out in order.
// Sockets, timers, the decoder and the shared records belong to the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "desk/error.hpp"
#include "desk/picture_timings.hpp"
#include "desk/receive_reports.hpp"
#include "protocol/session.hpp"

namespace kestrum::desk {

using SessionClock = std::chrono::steady_clock;

inline constexpr std::string_view kAcceptedText = "Click the picture to control. Esc releases.";
inline constexpr std::string_view kDeniedText = "The host denied the session";
inline constexpr std::string_view kNotAcceptedText = "The host did not accept";
inline constexpr std::string_view kDisconnectedText = "Disconnected";
inline constexpr std::string_view kConnectionLostText = "Connection lost";
inline constexpr std::string_view kNoDatagramsText = "No pictures: UDP to the relay may be blocked";

// How often statistics are published, at the earliest, and a Ping is sent.
inline constexpr SessionClock::duration kStatisticsPeriod = std::chrono::seconds(1);
inline constexpr SessionClock::duration kPingPeriod = std::chrono::seconds(1);

// The session needs a Tick this often: a host may want a ReceiveReport every 100 ms. Everything
// else the core times, the second-long periods above included, is counted between the ticks'
// due instants, so a finer tick changes nothing for it.
inline constexpr SessionClock::duration kTickPeriod = kShortestReportPeriod;

// A decode that fails leaves the pictures after it without their references, and the host
// sends a key frame only when asked, so a failure asks with FrameLost: the first failure after
// a picture (or of the session) at once, and while failures go on without a picture between
// them, once more each time this long has passed since the last ask (the key frame was lost
// or failed as well). A decoder that fails on every access unit so costs the host one FrameLost
// a period, never one per unit.
inline constexpr SessionClock::duration kDecodeRetryPeriod = std::chrono::seconds(1);

// A running host is never silent: it answers every Ping within the round trip and sends its
// pictures as they are taken. When nothing at all has come from it for this long, no datagram
// and no relay record, the way to it is gone and the session ends with "Connection lost". Without
// this limit a link that died without a reset kept the session looking alive, at 0 fps, until TCP
// gave up a quarter of an hour later.
inline constexpr SessionClock::duration kHostSilenceLimit = std::chrono::seconds(15);

// The host sends its first picture as soon as it has accepted, and the relay forwards it once
// the viewer's one registration datagram has reached it. That datagram may be lost like any
// other, and then no picture would ever come: until the first datagram arrives it is sent
// again each kRegistrationRepeatPeriod, at most kMaxRegistrationRepeats times.
inline constexpr SessionClock::duration kRegistrationRepeatPeriod = std::chrono::seconds(1);
inline constexpr std::uint32_t kMaxRegistrationRepeats = 30;

// Once pictures flow the viewer sends nothing else over UDP, and a NAT that refreshes its UDP
// mappings only on outbound packets (many forget them after 30 to 60 s) would then cut the media
// path for good. So from the first datagram on, the same registration goes out again each
// kUdpKeepalivePeriod; the relay drops it as a repeat, and the mapping stays.
inline constexpr SessionClock::duration kUdpKeepalivePeriod = std::chrono::seconds(15);

// When the session has run this long without a single datagram while the relay stream still
// works, UDP is what is missing (a firewall that lets only TCP through is common), and the
// status says so instead of inviting a click on a picture that will not come. The first
// datagram brings the usual text back.
inline constexpr SessionClock::duration kNoDatagramsDelay = std::chrono::seconds(5);

// ---- Events ----

// One datagram that came from the relay's UDP address, read at `arrival_ms` on the viewer's
// monotonic clock (common::monotonic_ms).
struct Datagram {
    protocol::Bytes bytes;
    std::uint32_t arrival_ms = 0;
};
// One relay Data payload; `now_ms` is read on the clock that Ping stamps come from.
struct RelayPayload {
    protocol::Bytes bytes;
    std::uint64_t now_ms = 0;
};
// The relay stream has failed or closed.
struct RelayClosed {};
// A tick of the periodic timer. `due` is the instant it was due, so that statistics periods
// are measured between due instants whatever the delay in getting round to a tick.
struct Tick {
    SessionClock::time_point due;
    std::uint32_t now_ms = 0;
};
// User input to forward to the host.
using InputMessage = std::variant<protocol::Pointer, protocol::Key>;
struct Input {
    InputMessage message;
};
// The UI has dropped its end of the input queue: the process is ending.
struct InputClosed {};
// The window has closed.
struct Stop {};
// The decoder produced a picture from one DecodeFrame: how long the decode took (with the
// conversion to BGRA), the frame's stamp, and the viewer's monotonic clock in milliseconds
// (truncated to 32 bits) when the picture was ready.
struct PictureDecoded {
    std::chrono::microseconds decode_time{};
    std::uint32_t stamp = 0;
    std::uint32_t picture_ms = 0;
};
// The decoder returned an error for one DecodeFrame, at `at`. A call that only yields no
// picture yet (the decoder holds input back) is not a failure and is not reported.
struct DecodeFailed {
    SessionClock::time_point at;
};

enum class SendPurpose : std::uint8_t { Ping, Input, FrameLost, Bye, ReceiveReport };

// A SendRecord could not be sent.
struct SendFailed {
    SendPurpose purpose;
};

using SessionEvent = std::variant<Datagram, RelayPayload, RelayClosed, Tick, Input, InputClosed,
                                  Stop, PictureDecoded, DecodeFailed, SendFailed>;

// ---- Actions ----

// A sealed control record, to send as one relay Data message; its send sequence number is
// already used. Report a failed send with SendFailed.
struct SendRecord {
    protocol::Bytes payload;
    SendPurpose purpose;
    bool operator==(const SendRecord&) const = default;
};
// A whole encoded frame for the decoder. A decode that yields a picture is reported with
// PictureDecoded, one that fails with DecodeFailed.
struct DecodeFrame {
    protocol::Bytes access_unit;
    std::uint32_t stamp = 0;  // the host's, carried back in PictureDecoded
    bool operator==(const DecodeFrame&) const = default;
};
struct CursorShapeChanged {
    protocol::CursorShape shape;
    bool operator==(const CursorShapeChanged&) const = default;
};
struct CursorMoved {
    protocol::CursorPosition position;
    bool operator==(const CursorMoved&) const = default;
};

// What one statistics period counted. A new figure is a field here, with its counter in
// ViewerSession, and is published by the caller.
struct SessionStatistics {
    std::uint32_t fps = 0;                        // pictures decoded
    std::uint32_t kbps = 0;                       // datagram bytes received, divided by 1000
    std::uint32_t lost = 0;                       // frames given up (each one a FrameLost)
    std::uint32_t failed_decodes = 0;             // decoder calls that returned an error
    std::uint32_t decode_us = 0;                  // mean decode time of a picture
    std::optional<LatencyPercentiles> latency{};  // capture to picture, when the stamps allow
    bool operator==(const SessionStatistics&) const = default;
};
struct StatisticsReady {
    SessionStatistics statistics;
    bool operator==(const StatisticsReady&) const = default;
};
// The round trip of an answered Ping.
struct RoundTrip {
    std::uint32_t ms = 0;
    bool operator==(const RoundTrip&) const = default;
};
struct ShowStatus {
    std::string_view text;
    bool operator==(const ShowStatus&) const = default;
};
// Send the UDP registration datagram again (link::send_udp_registration), as a repeat before
// the first datagram or as a keepalive after it; a failure needs no report.
struct RepeatUdpRegistration {
    bool operator==(const RepeatUdpRegistration&) const = default;
};
// The session is over; later events give no actions.
struct SessionEnded {
    bool operator==(const SessionEnded&) const = default;
};

using SessionAction =
    std::variant<SendRecord, DecodeFrame, CursorShapeChanged, CursorMoved, StatisticsReady,
                 RoundTrip, ShowStatus, RepeatUdpRegistration, SessionEnded>;
using SessionActions = std::vector<SessionAction>;

class ViewerSession {
  public:
    enum class State : std::uint8_t { AwaitingAnswer, Running, Ended };

    // Takes the session from establish_session; the host's answer to Request is the first
    // RelayPayload. A failure to read that answer is the caller's to report.
    explicit ViewerSession(protocol::Session session) : session_(std::move(session)) {}

    SessionActions handle(SessionEvent event);
    // The same as handling a Datagram event, for a caller that keeps the datagram's buffer.
    SessionActions handle_datagram(protocol::ByteView datagram, std::uint32_t arrival_ms);

    State state() const { return state_; }
    // Whether the host's answer opened under the session's keys, Accept or Deny: only a host
    // that knows the password can seal it, so only then has its key been shown to be the host's.
    bool host_proved_password() const { return host_proved_password_; }

  private:
    SessionActions on_answer(const RelayPayload& payload);
    SessionActions on_running(SessionEvent& event);

    SessionActions on_datagram(protocol::ByteView datagram, std::uint32_t arrival_ms);
    SessionActions on_any_datagram(protocol::ByteView datagram, std::uint32_t arrival_ms);
    SessionActions on_cursor_record(protocol::ByteView datagram);
    SessionActions on_video_record(protocol::ByteView datagram, std::uint32_t arrival_ms);
    // Video and parity datagrams both end in the assembler.
    SessionActions on_assembly(std::expected<protocol::AssemblyOutcome, DeskError> outcome);
    SessionActions on_relay_payload(const RelayPayload& payload);
    SessionActions on_tick(const Tick& tick);
    // Whether nothing has come from the host for kHostSilenceLimit of ticks.
    bool host_silent_past_limit(const Tick& tick);
    // The UDP registration's repeats until the first datagram, the status when none comes,
    // and the keepalives after it.
    void add_udp_registration_actions(const Tick& tick, SessionActions& actions);
    // The Ping once a kPingPeriod and the receive report when one is due.
    void add_ping_and_report(const Tick& tick, SessionActions& actions);
    SessionActions on_input(const Input& input);
    SessionActions on_decode_failed(const DecodeFailed& failed);
    SessionActions on_send_failed(const SendFailed& failed);

    // The record to send, or nothing when it cannot be sealed.
    std::optional<SendRecord> seal(const protocol::ControlMessage& message, SendPurpose purpose);
    SessionActions end(std::optional<std::string_view> text);

    State state_ = State::AwaitingAnswer;
    bool host_proved_password_ = false;
    protocol::Session session_;
    protocol::FrameAssembler assembler_;
    // Counted since the last statistics instant; saturating.
    std::uint32_t received_bytes_ = 0;
    std::uint32_t decoded_pictures_ = 0;
    std::uint32_t lost_frames_ = 0;
    std::uint32_t failed_decodes_ = 0;
    // While decoder failures go on with no picture between them: when they last asked for a
    // key frame. Empty once a picture decodes.
    std::optional<SessionClock::time_point> decode_failure_asked_;
    PictureTimings timings_;
    std::optional<SessionClock::time_point> last_statistics_;
    std::optional<SessionClock::time_point> next_ping_;
    ReceiveReports reports_;
    // Whether anything came from the host since the last tick, and the last tick by which
    // something had.
    bool heard_from_host_ = true;
    std::optional<SessionClock::time_point> last_heard_tick_;
    // The first tick of the running session, whether any datagram has come since, and whether
    // kNoDatagramsText is shown.
    std::optional<SessionClock::time_point> first_tick_;
    bool datagram_seen_ = false;
    bool showing_no_datagrams_ = false;
    // The registration repeats so far and when the next one is due.
    std::uint32_t registration_repeats_ = 0;
    SessionClock::time_point next_registration_repeat_{};
    // When the next keepalive is due; set on the first tick after the first datagram.
    std::optional<SessionClock::time_point> next_keepalive_;
};

}  // namespace kestrum::desk
