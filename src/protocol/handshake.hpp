#pragma once

// The one-round handshake: the viewer sends a ViewerHello, the host answers with a HostHello.
// SPAKE2 proves both know the password, each side signs a transcript with its long-term key,
// and the SPAKE2 secret keys the session channels.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/buf.hpp"
#include "protocol/channels.hpp"
#include "protocol/identity.hpp"
#include "protocol/spake2.hpp"

namespace kestrum::protocol {

inline constexpr std::uint8_t kViewerHelloType = 1;
inline constexpr std::uint8_t kHostHelloType = 2;
inline constexpr std::size_t kViewerHelloSize = 132;
inline constexpr std::size_t kMaxHelloSpakeMessage = 128;
inline constexpr std::size_t kMinPasswordSize = 8;
inline constexpr std::size_t kMaxPasswordSize = 128;

// The viewer's state between sending its hello and reading the host's answer.
struct PendingHandshake {
    spake2::State spake;
    std::uint64_t host_id = 0;
    PublicKey viewer_key{};
    std::optional<PublicKey> pinned_host_key;
};

struct StartedHandshake {
    PendingHandshake pending;
    Bytes viewer_hello;  // one relay data payload
};

// `password` is the UTF-8 text as typed, already trimmed; 8 to 128 bytes.
std::expected<StartedHandshake, SessionError> start_handshake(
    std::string_view password, std::uint64_t host_id, const Identity& viewer,
    std::optional<PublicKey> pinned_host_key);

// Consumes the pending state. The Session's host_key is the key the host presented, to be
// pinned by the caller when none was pinned before.
std::expected<Session, SessionError> finish_handshake(PendingHandshake pending,
                                                      ByteView host_hello);

struct RespondedHandshake {
    Session session;   // host role
    Bytes host_hello;  // one relay data payload
    PublicKey viewer_key{};
};

// The host's side: checks the viewer's hello and signature and answers it. A wrong password
// is not detected here; the viewer's first control record then fails to open.
std::expected<RespondedHandshake, SessionError> respond_handshake(std::string_view password,
                                                                  std::uint64_t host_id,
                                                                  const Identity& host,
                                                                  ByteView viewer_hello);

// The byte strings each side signs.
Bytes viewer_transcript(std::uint64_t host_id, const PublicKey& viewer_key,
                        ByteView viewer_message);
Bytes host_transcript(std::uint64_t host_id, const PublicKey& viewer_key, ByteView viewer_message,
                      ByteView host_message);

}  // namespace kestrum::protocol
