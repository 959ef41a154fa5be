/*
 * Answers the viewer's hello by running the handshake and keeping the resulting session, whose
 * control keys then decide whether the next payload is a valid Request.
 */
#include "viewer_opening.hpp"

#include <variant>

namespace kestrum::tools {

std::expected<protocol::Bytes, protocol::SessionError> ViewerOpening::on_hello(
    protocol::ByteView payload) {
    auto responded = protocol::respond_handshake(password_, host_id_, identity_, payload);
    if (!responded) {
        return std::unexpected(responded.error());
    }
    session_.emplace(std::move(responded->session));
    return std::move(responded->host_hello);
}

ViewerOpening::Verdict ViewerOpening::on_request(protocol::ByteView payload) {
    // Without an answered hello there are no keys to try, so this says nothing about the password.
    if (!session_) {
        return Verdict::NotARequest;
    }
    auto opened = protocol::open_control(session_->control, payload);
    if (!opened) {
        return Verdict::WrongPassword;
    }
    return std::holds_alternative<protocol::Request>(*opened) ? Verdict::Request
                                                              : Verdict::NotARequest;
}

}  // namespace kestrum::tools
