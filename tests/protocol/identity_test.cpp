/*
 * Checks Ed25519 identities and the parsing of host ids. The identity tests start from a published
 * seed, key and signature, then cover determinism, fresh key generation and the refusal of altered
 * or malformed input by signature verification. The host id tests run tables of text and numbers
 * through the parser and the range check, which have to agree on which ten-digit values are valid.
 */
#include "protocol/identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/hex.hpp"

namespace kestrum::protocol {
namespace {

using testing::array_from_hex;

// The result only borrows the characters, so the string must outlive it. The literals passed in
// this code do, and their terminating zero is not counted.
ByteView text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 8032 section 7.1, test 2.
const SecretSeed kSeed =
    array_from_hex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const PublicKey kPublicKey =
    array_from_hex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
// The first 32 bytes are R and the last 32 are S, stored with the lowest byte first. The tampering
// test relies on this layout when it picks bytes to change.
const Signature kSignatureOf72 = array_from_hex<64>(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
    "1d8c387b2eaeb4302aeeb00d291612bb0c00");
const Bytes kMessage72 = {0x72};

TEST(Identity, FromSecretFollowsRfc8032) {
    const Identity identity = Identity::from_secret(kSeed);
    EXPECT_EQ(identity.secret_bytes(), kSeed);
    EXPECT_EQ(identity.public_key(), kPublicKey);
    EXPECT_EQ(identity.sign(kMessage72), kSignatureOf72);
    EXPECT_TRUE(verify_signature(kPublicKey, kMessage72, kSignatureOf72));
}

TEST(Identity, SameSeedSameKeysAndSignatures) {
    const Identity first = Identity::from_secret(kSeed);
    const Identity second = Identity::from_secret(kSeed);
    EXPECT_EQ(first.public_key(), second.public_key());
    // Ed25519 derives its nonce from the secret key and the message instead of drawing a random
    // one, so equal seeds must give identical signatures, not merely valid ones.
    EXPECT_EQ(first.sign(text("hello")), second.sign(text("hello")));

    // The copy is the point of this check: it must carry the same key and sign alike, hence the
    // silenced lint warning.
    const Identity copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.public_key(), first.public_key());
    EXPECT_EQ(copy.sign(text("hello")), first.sign(text("hello")));
}

TEST(Identity, GeneratedKeysAreFreshAndWork) {
    const Identity a = Identity::generate();
    const Identity b = Identity::generate();
    EXPECT_NE(a.secret_bytes(), b.secret_bytes());
    EXPECT_NE(a.public_key(), b.public_key());
    // The exported secret has to be enough to rebuild the same identity, as a caller that stores
    // it would need.
    EXPECT_EQ(Identity::from_secret(a.secret_bytes()).public_key(), a.public_key());
    EXPECT_TRUE(verify_signature(a.public_key(), text("msg"), a.sign(text("msg"))));
    EXPECT_FALSE(verify_signature(b.public_key(), text("msg"), a.sign(text("msg"))));
}

TEST(Identity, VerificationRefusesTampering) {
    // y = 2 does not decode to a curve point.
    PublicKey not_a_point{};
    not_a_point[0] = 2;
    // S + l: the same value modulo the group order, but not canonical.
    Signature non_canonical_s = kSignatureOf72;
    {
        const auto order =
            array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
        unsigned carry = 0;
        // Adds the group order to S byte by byte from the lowest end. The second byte gives 0x5a +
        // 0xd3 = 0x12d, so 0x2d is stored and 1 is carried. The top byte becomes 0x00 + 0x10, so
        // the sum still fits in 32 bytes and no final carry is lost. RFC 8032 requires S to be
        // below the order, so the verifier must refuse this value.
        for (std::size_t i = 0; i < 32; ++i) {
            unsigned sum = non_canonical_s[32 + i] + order[i] + carry;
            non_canonical_s[32 + i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
    }
    // The identity point as a public key has small order.
    PublicKey identity_point{};
    identity_point[0] = 1;

    // The value is taken by copy, so the shared constants stay intact for the other cases.
    auto flip = [](auto value, std::size_t byte, int bit) {
        value[byte] ^= static_cast<std::uint8_t>(1 << bit);
        return value;
    };
    struct Case {
        const char* name;
        PublicKey key;
        Bytes message;
        Signature signature;
    };
    // Byte 3 lies in R, while bytes 40 and 63 lie in S. Except for the last row, each case changes
    // one of key, message and signature and keeps the other two valid.
    const Case cases[] = {
        {"bit of R", kPublicKey, kMessage72, flip(kSignatureOf72, 3, 0)},
        {"bit of S", kPublicKey, kMessage72, flip(kSignatureOf72, 40, 5)},
        {"top bit of S", kPublicKey, kMessage72, flip(kSignatureOf72, 63, 7)},
        {"bit of the message", kPublicKey, {0x73}, kSignatureOf72},
        {"longer message", kPublicKey, {0x72, 0x00}, kSignatureOf72},
        {"bit of the key", flip(kPublicKey, 0, 1), kMessage72, kSignatureOf72},
        {"key not a curve point", not_a_point, kMessage72, kSignatureOf72},
        {"small-order key", identity_point, kMessage72, kSignatureOf72},
        {"S not canonical", kPublicKey, kMessage72, non_canonical_s},
        {"all zero", PublicKey{}, {}, Signature{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify_signature(c.key, c.message, c.signature));
    }
}

TEST(HostId, Parsing) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    // Spaces and hyphens are skipped anywhere, but a tab, newline, underscore or plus sign makes
    // the text invalid. Exactly ten digits must remain and the first may not be 0. The UTF-8
    // literal is split in two because a hex escape would otherwise swallow the digits after it.
    const Case cases[] = {
        {"1234567890", 1234567890},
        {"123 456-7890", 1234567890},
        {" 12-34 56--78 90 ", 1234567890},
        {"9999999999", 9999999999},
        {"1000000000", 1000000000},
        {"0123456789", std::nullopt},
        {"123456789", std::nullopt},
        {"12345678901", std::nullopt},
        {"1234567890a", std::nullopt},
        {"12345a67890", std::nullopt},
        {"+1234567890", std::nullopt},
        {"1234567890\n", std::nullopt},
        {"1234567890\t", std::nullopt},
        {"123456789_0", std::nullopt},
        {"", std::nullopt},
        {"  --  ", std::nullopt},
        // Fullwidth digit one (U+FF11) in UTF-8: only ASCII digits count.
        {"\xEF\xBC\x91"
         "234567890",
         std::nullopt},
        // Far too many digits must not wrap around into a valid value.
        {"18446744073709551616", std::nullopt},
        {"10000000000000000000000000001234567890", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_host_id(c.text), c.expected);
    }
}

TEST(HostId, ParsingWideText) {
    EXPECT_EQ(parse_host_id(std::u16string_view(u"123 456-7890")), 1234567890u);
    EXPECT_EQ(parse_host_id(std::u16string_view(u"\uFF11234567890")), std::nullopt);
    // A character whose low byte is an ASCII digit is still not a digit.
    EXPECT_EQ(parse_host_id(std::u16string_view(u"\u0131234567890")), std::nullopt);
}

TEST(HostId, Range) {
    struct Case {
        std::uint64_t id;
        bool valid;
    };
    // Both ends of the valid range are tested together with the neighbour just outside: 1000000000
    // and 9999999999 are the lowest and highest ids.
    const Case cases[] = {
        {0, false},         {999999999, false},   {1000000000, true},
        {9999999999, true}, {10000000000, false}, {UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_valid_host_id(c.id), c.valid);
    }
}

}  // namespace
}  // namespace kestrum::protocol
