/*
 * Builds the byte strings a host signs to answer a relay's challenge, then signs or verifies them.
 * Signing and verification go through the same two proof builders, so both ends get identical
 * bytes when they hold the same challenge and, for a resumption, the same host ID. No state is
 * kept between calls.
 */
#include "protocol/relay_proof.hpp"

#include <string_view>

namespace kestrum::protocol {

namespace {

constexpr std::string_view kRegisterContext = "kestrum-relay-register-v1";
constexpr std::string_view kResumeContext = "kestrum-relay-resume-v1";

}  // namespace

Bytes register_proof(const RelayChallenge& challenge) {
    Bytes proof(kRegisterContext.begin(), kRegisterContext.end());
    proof.insert(proof.end(), challenge.begin(), challenge.end());
    return proof;
}

Bytes resume_proof(std::uint64_t host_id, const RelayChallenge& challenge) {
    Bytes proof(kResumeContext.begin(), kResumeContext.end());
    // The writer appends to proof, so the ID lands between the context and the challenge: 23 + 8 +
    // 32 = 63 bytes.
    Writer(proof).write_u64(host_id);
    proof.insert(proof.end(), challenge.begin(), challenge.end());
    return proof;
}

HostRegister sign_register(const Identity& identity, const RelayChallenge& challenge) {
    return HostRegister{identity.public_key(), identity.sign(register_proof(challenge))};
}

HostResume sign_resume(const Identity& identity, std::uint64_t host_id,
                       const RelayChallenge& challenge) {
    return HostResume{host_id, identity.public_key(),
                      identity.sign(resume_proof(host_id, challenge))};
}

bool verify_register(const HostRegister& message, const RelayChallenge& challenge) {
    return verify_signature(message.public_key, register_proof(challenge), message.signature);
}

bool verify_resume(const HostResume& message, const RelayChallenge& challenge) {
    return verify_signature(message.public_key, resume_proof(message.host_id, challenge),
                            message.signature);
}

}  // namespace kestrum::protocol
