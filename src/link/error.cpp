/*
 * Sorts error codes from the system, Asio and TLS into IoKind values and gives a kind its short
 * text. io_kind_of tries the ends of a stream first, then a table of Asio codes, then two portable
 * conditions, and falls back to Other. The text depends on the kind alone, so codes that share a
 * kind read the same.
 */
#include "link/error.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace kestrum::link {

IoKind io_kind_of(const std::error_code& error) {
    namespace e = asio::error;
    // stream_truncated means that the connection ended without TLS's closing message. It is
    // treated like a plain end of stream.
    if (error == e::eof || error == asio::ssl::error::stream_truncated) {
        return IoKind::UnexpectedEof;
    }
    struct Entry {
        std::error_code code;
        IoKind kind;
    };
    // Rows match on exact value and category, and the first match wins. Several codes may share a
    // kind: shut_down becomes BrokenPipe, and no_buffer_space becomes OutOfMemory. A cancelled
    // operation has no row and ends as Other.
    const Entry table[] = {
        {e::connection_refused, IoKind::ConnectionRefused},
        {e::connection_reset, IoKind::ConnectionReset},
        {e::connection_aborted, IoKind::ConnectionAborted},
        {e::not_connected, IoKind::NotConnected},
        {e::address_in_use, IoKind::AddrInUse},
        {e::broken_pipe, IoKind::BrokenPipe},
        {e::shut_down, IoKind::BrokenPipe},
        {e::invalid_argument, IoKind::InvalidInput},
        {e::timed_out, IoKind::TimedOut},
        {e::address_family_not_supported, IoKind::Unsupported},
        {e::operation_not_supported, IoKind::Unsupported},
        {e::network_unreachable, IoKind::NetworkUnreachable},
        {e::host_unreachable, IoKind::HostUnreachable},
        {e::network_down, IoKind::NetworkDown},
        {e::access_denied, IoKind::PermissionDenied},
        {e::no_permission, IoKind::PermissionDenied},
        {e::interrupted, IoKind::Interrupted},
        {e::no_memory, IoKind::OutOfMemory},
        {e::no_buffer_space, IoKind::OutOfMemory},
    };
    for (const auto& entry : table) {
        if (error == entry.code) {
            return entry.kind;
        }
    }
    // Comparing with std::errc goes through the code's category, which maps a platform's own value
    // to the portable condition, so this matches by meaning and not by exact number.
    if (error == std::errc::address_not_available) {
        return IoKind::AddrNotAvailable;
    }
    if (error == std::errc::no_such_file_or_directory) {
        return IoKind::NotFound;
    }
    return IoKind::Other;
}

// The views point at string literals and stay valid for the whole run. Without a default label,
// compilers can warn when a new kind has no case here.
std::string_view io_kind_text(IoKind kind) {
    switch (kind) {
        // Other leaves the switch for the general text at the end, which also answers a value
        // outside the enumeration.
        case IoKind::Other:
            break;
        case IoKind::NotFound:
            return "not found";
        case IoKind::PermissionDenied:
            return "permission denied";
        case IoKind::ConnectionRefused:
            return "connection refused";
        case IoKind::ConnectionReset:
            return "connection reset";
        case IoKind::ConnectionAborted:
            return "connection aborted";
        case IoKind::NotConnected:
            return "not connected";
        case IoKind::AddrInUse:
            return "address in use";
        case IoKind::AddrNotAvailable:
            return "address not available";
        case IoKind::BrokenPipe:
            return "broken pipe";
        case IoKind::InvalidInput:
            return "invalid input";
        case IoKind::TimedOut:
            return "timed out";
        // Covers both a plain end of stream and a truncated TLS stream, as io_kind_of gives them
        // the same kind.
        case IoKind::UnexpectedEof:
            return "closed by the other side";
        case IoKind::Unsupported:
            return "not supported";
        case IoKind::NetworkUnreachable:
            return "network unreachable";
        case IoKind::HostUnreachable:
            return "host unreachable";
        case IoKind::NetworkDown:
            return "network down";
        case IoKind::Interrupted:
            return "interrupted";
        case IoKind::OutOfMemory:
            return "out of memory";
    }
    return "input/output error";
}

}  // namespace kestrum::link
