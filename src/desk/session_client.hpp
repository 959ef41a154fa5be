#pragma once

// The viewer's half of the end-to-end session with the host, spoken through the relay's Data
// messages: the handshake and opening Request, then video datagrams in and control messages
// out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "desk/error.hpp"
#include "link/relay_link.hpp"
#include "protocol/parity.hpp"
#include "protocol/session.hpp"

namespace kestrum::desk {

// Runs the handshake over a freshly paired relay connection and sends the sealed Request.
// A wrong password is not noticed here: it shows when the host's answer fails to open. The
// password must stay valid until the operation completes.
asio::awaitable<std::expected<protocol::Session, DeskError>> establish_session(
    link::RelayReader& reader, link::RelayWriter& writer, std::string_view password,
    std::uint64_t host_id, const protocol::Identity& identity,
    std::optional<protocol::PublicKey> pinned_host_key);

// One video datagram through open_video and the assembler. A datagram that fails to open
// leaves the assembler untouched. The stamp of a fragment that opened goes to `opened_stamp`
// when one is given, whatever the assembler makes of the fragment.
std::expected<protocol::AssemblyOutcome, DeskError> receive_media(
    protocol::FrameAssembler& assembler, protocol::VideoReceiver& video,
    protocol::ByteView datagram, std::optional<std::uint32_t>* opened_stamp = nullptr);

// One parity datagram through open_parity and the assembler, which may rebuild the frame in
// progress with it. Parity of a frame the assembler has settled is Pending without being opened.
std::expected<protocol::AssemblyOutcome, DeskError> receive_parity(
    protocol::FrameAssembler& assembler, protocol::ParityReceiver& parity,
    protocol::ByteView datagram);

// Seals the message on the control channel and sends it as one Data message; a message that
// cannot be sealed is not sent.
asio::awaitable<std::expected<void, DeskError>> send_session_message(
    link::RelayWriter& writer, protocol::ControlChannel& control,
    const protocol::ControlMessage& message);

}  // namespace kestrum::desk
