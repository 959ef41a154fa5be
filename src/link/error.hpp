#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "protocol/relay.hpp"

namespace kestrum::link {

// The operating system's I/O error kinds, as far as the relay connection tells them apart.
enum class IoKind : std::uint8_t {
    Other = 0,
    NotFound = 1,
    PermissionDenied = 2,
    ConnectionRefused = 3,
    ConnectionReset = 4,
    ConnectionAborted = 5,
    NotConnected = 6,
    AddrInUse = 7,
    AddrNotAvailable = 8,
    BrokenPipe = 9,
    InvalidInput = 10,
    TimedOut = 11,
    UnexpectedEof = 12,
    Unsupported = 13,
    NetworkUnreachable = 14,
    HostUnreachable = 15,
    NetworkDown = 16,
    Interrupted = 17,
    OutOfMemory = 18,
};

enum class LinkErrorKind : std::uint8_t { Io = 0, Refused = 1, Protocol = 2, TlsSetup = 3 };

// Two bytes: the kind, then the I/O error kind for Io, the refusal reason for Refused and 0
// otherwise.
struct LinkError {
    LinkErrorKind kind = LinkErrorKind::Protocol;
    std::uint8_t payload = 0;

    static constexpr LinkError io(IoKind io_kind) {
        return {LinkErrorKind::Io, static_cast<std::uint8_t>(io_kind)};
    }
    static constexpr LinkError refused(protocol::RefuseReason reason) {
        return {LinkErrorKind::Refused, static_cast<std::uint8_t>(reason)};
    }
    static constexpr LinkError protocol() { return {LinkErrorKind::Protocol, 0}; }
    static constexpr LinkError tls_setup() { return {LinkErrorKind::TlsSetup, 0}; }

    constexpr IoKind io_kind() const { return static_cast<IoKind>(payload); }
    constexpr protocol::RefuseReason refuse_reason() const {
        return static_cast<protocol::RefuseReason>(payload);
    }
    constexpr std::array<std::uint8_t, 2> bytes() const {
        return {static_cast<std::uint8_t>(kind), payload};
    }

    friend constexpr bool operator==(const LinkError&, const LinkError&) = default;
};

IoKind io_kind_of(const std::error_code& error);
// A few words for logs and messages: "connection refused", "timed out", ...
std::string_view io_kind_text(IoKind kind);
inline LinkError io_error(const std::error_code& error) {
    return LinkError::io(io_kind_of(error));
}

}  // namespace kestrum::link
