#include "desk/session_client.hpp"

// GCC 12 mistakes the recycling allocator of Asio's coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrum::desk {
namespace {

std::unexpected<DeskError> link_failure(const link::LinkError& error) {
    return std::unexpected(DeskError::link(error));
}

std::unexpected<DeskError> session_failure(protocol::SessionError error) {
    return std::unexpected(DeskError::session_layer(error));
}

}  // namespace

asio::awaitable<std::expected<protocol::Session, DeskError>> establish_session(
    link::RelayReader& reader, link::RelayWriter& writer, std::string_view password,
    std::uint64_t host_id, const protocol::Identity& identity,
    std::optional<protocol::PublicKey> pinned_host_key) {
    auto started = protocol::start_handshake(password, host_id, identity, pinned_host_key);
    if (!started) {
        co_return session_failure(started.error());
    }
    if (auto sent = co_await link::send_data(writer, started->viewer_hello); !sent) {
        co_return link_failure(sent.error());
    }
    auto host_hello = co_await link::recv_data(reader);
    if (!host_hello) {
        co_return link_failure(host_hello.error());
    }
    // The pending half of the handshake is moved in, so one start serves one finish; another
    // attempt has to begin with start_handshake.
    auto session = protocol::finish_handshake(std::move(started->pending), *host_hello);
    if (!session) {
        co_return session_failure(session.error());
    }
    const protocol::ControlMessage request = protocol::Request{};
    const auto sealed = protocol::seal_control(session->control, request);
    if (!sealed) {
        co_return session_failure(sealed.error());
    }
    if (auto sent = co_await link::send_data(writer, *sealed); !sent) {
        co_return link_failure(sent.error());
    }
    // The Request has already used a send sequence number of session->control, so the caller must
    // carry on with this very session.
    co_return std::move(*session);
}

std::expected<protocol::AssemblyOutcome, DeskError> receive_media(
    protocol::FrameAssembler& assembler, protocol::VideoReceiver& video,
    protocol::ByteView datagram, std::optional<std::uint32_t>* opened_stamp) {
    auto fragment = protocol::open_video(video, datagram);
    if (!fragment) {
        return session_failure(fragment.error());
    }
    if (opened_stamp) {
        *opened_stamp = fragment->stamp;
    }
    auto outcome = assembler.push(std::move(*fragment));
    if (!outcome) {
        return std::unexpected(DeskError::assembly());
    }
    return std::move(*outcome);
}

std::expected<protocol::AssemblyOutcome, DeskError> receive_parity(
    protocol::FrameAssembler& assembler, protocol::ParityReceiver& parity,
    protocol::ByteView datagram) {
    // Parity that can no longer change anything is dropped unopened; the first parity of a
    // session is always opened, since it tells the assembler that the host sends parity.
    if (auto frame_id = protocol::parity_frame(datagram);
        frame_id && !assembler.wants_parity(*frame_id)) {
        return protocol::AssemblyOutcome{};
    }
    // Also reached when no frame id could be read from the datagram; open_parity then decides what
    // becomes of it.
    auto fragment = protocol::open_parity(parity, datagram);
    if (!fragment) {
        return session_failure(fragment.error());
    }
    auto outcome = assembler.push_parity(std::move(*fragment));
    if (!outcome) {
        return std::unexpected(DeskError::assembly());
    }
    return std::move(*outcome);
}

asio::awaitable<std::expected<void, DeskError>> send_session_message(
    link::RelayWriter& writer, protocol::ControlChannel& control,
    const protocol::ControlMessage& message) {
    // The sealed bytes live in the coroutine frame, so they stay valid while the send is
    // suspended. A send that fails does not give back the sequence number that sealing used.
    const auto sealed = protocol::seal_control(control, message);
    if (!sealed) {
        co_return session_failure(sealed.error());
    }
    if (auto sent = co_await link::send_data(writer, *sealed); !sent) {
        co_return link_failure(sent.error());
    }
    co_return std::expected<void, DeskError>{};
}

}  // namespace kestrum::desk
