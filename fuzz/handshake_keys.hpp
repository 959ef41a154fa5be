/*
 * Supplies both ends of a test handshake with constant settings and builds hello messages from
 * their parts. Each identity is made from its own fixed seed on the first call and kept for the
 * rest of the program, so repeated inputs meet the same keys. The hello builder copies the
 * signature as given, so a caller signs first and passes the result in.
 */
#pragma once

// The fixed identities, password and host ID the handshake targets share.

#include <string_view>

#include "protocol/session.hpp"

namespace kestrum::fuzz {

inline constexpr std::string_view kPassword = "correct horse battery";
inline constexpr std::uint64_t kHostId = 1234567890;

inline const protocol::Identity& viewer_identity() {
    static const protocol::Identity identity = [] {
        protocol::SecretSeed seed{};
        seed.fill(0x56);
        return protocol::Identity::from_secret(seed);
    }();
    return identity;
}

inline const protocol::Identity& host_identity() {
    static const protocol::Identity identity = [] {
        protocol::SecretSeed seed{};
        seed.fill(0x48);
        return protocol::Identity::from_secret(seed);
    }();
    return identity;
}

// type · key · signature · 16-bit length · SPAKE2 message, as both hellos are laid out.
inline protocol::Bytes hello_bytes(std::uint8_t type, const protocol::PublicKey& key,
                                   const protocol::Signature& signature,
                                   protocol::ByteView spake_message) {
    protocol::Bytes out{type};
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), signature.begin(), signature.end());
    // High byte first: a 33-byte message is written as 0, 33.
    out.push_back(static_cast<std::uint8_t>(spake_message.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(spake_message.size()));
    out.insert(out.end(), spake_message.begin(), spake_message.end());
    return out;
}

}  // namespace kestrum::fuzz
