/*
 * Pins the exact bytes a host signs to register with or resume at a relay, and checks that a
 * signed answer verifies only in the setting it was made for. The first test spells out the layout
 * by offset. The second signs once per kind, then changes one input at a time, so a failing line
 * names the binding that was lost. Both take fixed challenges from one helper, while identities
 * are generated afresh on each run.
 */
#include "protocol/relay_proof.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::protocol {
namespace {

// Counts up from first, so neighbouring bytes differ and a shifted or reversed copy fails the
// comparison; challenge_of(1) holds 1 to 32.
RelayChallenge challenge_of(std::uint8_t first) {
    RelayChallenge challenge{};
    for (std::size_t i = 0; i < challenge.size(); ++i) {
        challenge[i] = static_cast<std::uint8_t>(first + i);
    }
    return challenge;
}

std::string text_of(const Bytes& bytes, std::size_t count) {
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// Registered hosts and deployed relays sign and check exactly these bytes.
TEST(RelayProof, BytesAreContextIdAndChallenge) {
    const auto challenge = challenge_of(1);
    const Bytes registering = register_proof(challenge);
    ASSERT_EQ(registering.size(), 25u + 32u);
    EXPECT_EQ(text_of(registering, 25), "kestrum-relay-register-v1");
    EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), registering.begin() + 25));

    // The id is 9999999999, the highest with ten digits, as eight big-endian bytes. It needs more
    // than 32 bits, so a narrowed id would show.
    const Bytes resuming = resume_proof(0x0000'0002'540B'E3FFull, challenge);
    ASSERT_EQ(resuming.size(), 23u + 8u + 32u);
    EXPECT_EQ(text_of(resuming, 23), "kestrum-relay-resume-v1");
    EXPECT_EQ(Bytes(resuming.begin() + 23, resuming.begin() + 31),
              (Bytes{0x00, 0x00, 0x00, 0x02, 0x54, 0x0B, 0xE3, 0xFF}));
    EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), resuming.begin() + 31));
}

TEST(RelayProof, AnswerVerifiesOnlyForItsOwnChallengeIdAndKind) {
    const auto identity = Identity::generate();
    const auto challenge = challenge_of(1);
    const auto other_challenge = challenge_of(2);
    const std::uint64_t host_id = 1234567890;

    const HostRegister registering = sign_register(identity, challenge);
    EXPECT_EQ(registering.public_key, identity.public_key());
    EXPECT_TRUE(verify_register(registering, challenge));
    EXPECT_FALSE(verify_register(registering, other_challenge));

    const HostResume resuming = sign_resume(identity, host_id, challenge);
    EXPECT_TRUE(verify_resume(resuming, challenge));
    EXPECT_FALSE(verify_resume(resuming, other_challenge));

    HostResume other_id = resuming;
    other_id.host_id = host_id + 1;
    EXPECT_FALSE(verify_resume(other_id, challenge));

    // One kind's signature never passes as the other's.
    EXPECT_FALSE(verify_resume(HostResume{host_id, identity.public_key(), registering.signature},
                               challenge));
    EXPECT_FALSE(
        verify_register(HostRegister{identity.public_key(), resuming.signature}, challenge));

    HostRegister other_key = registering;
    other_key.public_key = Identity::generate().public_key();
    EXPECT_FALSE(verify_register(other_key, challenge));
}

}  // namespace
}  // namespace kestrum::protocol
