#pragma once

// What a host signs to answer the relay's challenge, and the relay's check of the answer.
// The contexts keep a registration signature from ever passing as a resumption, or the other
// way round, and a resumption names the ID it claims.

#include <array>
#include <cstdint>

#include "protocol/buf.hpp"
#include "protocol/identity.hpp"
#include "protocol/relay.hpp"

namespace kestrum::protocol {

using RelayChallenge = std::array<std::uint8_t, 32>;

// "kestrum-relay-register-v1" then the challenge.
Bytes register_proof(const RelayChallenge& challenge);
// "kestrum-relay-resume-v1", the host ID as 8 bytes big-endian, then the challenge.
Bytes resume_proof(std::uint64_t host_id, const RelayChallenge& challenge);

HostRegister sign_register(const Identity& identity, const RelayChallenge& challenge);
HostResume sign_resume(const Identity& identity, std::uint64_t host_id,
                       const RelayChallenge& challenge);

// Whether the signature is the message's key's proof for this challenge. For a resumption the
// relay must also check that the key is the one registered under the ID.
[[nodiscard]] bool verify_register(const HostRegister& message, const RelayChallenge& challenge);
[[nodiscard]] bool verify_resume(const HostResume& message, const RelayChallenge& challenge);

}  // namespace kestrum::protocol
