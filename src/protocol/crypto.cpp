/*
 * Hashes, derives keys, seals and opens records, signs, and does curve arithmetic by handing
 * fixed-size arrays and byte views to libsodium, turning its status codes into optionals or
 * booleans. Key derivation runs in layers: hkdf_extract makes one HMAC, and hkdf_expand chains
 * further HMACs from it. aead_open allocates and then relies on aead_open_into, while scalarmult
 * puts its point through point_in_main_subgroup first. The only state kept between calls is the
 * one-time library initialisation.
 */
#include "protocol/crypto.hpp"

#include <sodium.h>

#include <algorithm>

namespace kestrum::protocol::crypto {

namespace {

constexpr std::size_t kSha256Size = crypto_hash_sha256_BYTES;

}  // namespace

bool ensure_initialized() {
    // A function-local static runs its initialiser once even when threads race here, and later
    // calls just read the stored result. sodium_init returns 1 when the library was already set
    // up, so the test is for a non-negative value rather than for 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Sha256Digest sha256(std::initializer_list<ByteView> parts) {
    ensure_initialized();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (ByteView part : parts) {
        // Parts are fed in with no separator or length, so {"ab", "c"} and {"a", "bc"} give the
        // same digest. A caller that needs the boundaries to count must encode them in the parts.
        crypto_hash_sha256_update(&state, part.data(), part.size());
    }
    Sha256Digest out;
    crypto_hash_sha256_final(&state, out.data());
    return out;
}

Sha512Digest sha512(std::initializer_list<ByteView> parts) {
    ensure_initialized();
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    for (ByteView part : parts) {
        crypto_hash_sha512_update(&state, part.data(), part.size());
    }
    Sha512Digest out;
    crypto_hash_sha512_final(&state, out.data());
    return out;
}

Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> message_parts) {
    ensure_initialized();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (ByteView part : message_parts) {
        crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    }
    Sha256Digest out;
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state was derived from the key, so it is wiped before its stack memory is reused.
    sodium_memzero(&state, sizeof state);
    return out;
}

Sha256Digest hkdf_extract(ByteView salt, ByteView input_key_material) {
    // RFC 5869: a missing salt is HashLen zero bytes, which HMAC pads to the same key anyway.
    static constexpr std::array<std::uint8_t, kSha256Size> zero_salt{};
    // The salt takes the place of the HMAC key and the secret is the message. Swapping the two
    // would still yield 32 bytes, but different ones from every other HKDF implementation.
    ByteView key = salt.empty() ? ByteView(zero_salt) : salt;
    return hmac_sha256(key, input_key_material);
}

std::optional<Bytes> hkdf_expand(const Sha256Digest& prk, ByteView info, std::size_t length) {
    // The block counter is a single byte starting at 1, which allows 255 blocks of 32 bytes, 8160
    // in total.
    if (length > 255 * kSha256Size) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(length);
    Sha256Digest block{};
    ByteView previous;
    // For a length of 80 the loop runs three times and takes 32, 32 and 16 bytes. At the full 8160
    // the counter wraps to 0 only after block 255, when the size test has already ended the loop.
    // A length of 0 returns an empty result without computing a block.
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        const std::uint8_t counter_byte[1] = {counter};
        // Each block authenticates the block before it, the info and the counter; the first has no
        // predecessor, so `previous` starts empty. It later views `block` itself, which works
        // because the new digest is complete before the assignment overwrites the old one.
        block = hmac_sha256(prk, {previous, info, counter_byte});
        std::size_t take = std::min(block.size(), length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + take);
        previous = block;
    }
    secure_zero(block);
    return out;
}

// The caller must never repeat a nonce under one key, since nothing here keeps track of them. A
// repeat would expose the XOR of two plaintexts and let tags be forged.
std::optional<Bytes> aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                               ByteView associated_data) {
    if (!ensure_initialized()) {
        return std::nullopt;
    }
    // A 100-byte plaintext needs 116 bytes, and an empty one still yields a 16-byte tag.
    Bytes out(plaintext.size() + kAeadTagSize);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(
            out.data(), &written, plaintext.data(), plaintext.size(), associated_data.data(),
            associated_data.size(), nullptr, nonce.data(), key.data()) != 0) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

std::optional<Bytes> aead_open(const AeadKey& key, const AeadNonce& nonce,
                               ByteView ciphertext_and_tag, ByteView associated_data) {
    // Checked before the subtraction below, which would wrap to a huge allocation for an input of,
    // say, 10 bytes.
    if (ciphertext_and_tag.size() < kAeadTagSize) {
        return std::nullopt;
    }
    Bytes out(ciphertext_and_tag.size() - kAeadTagSize);
    auto written = aead_open_into(key, nonce, ciphertext_and_tag, out, associated_data);
    if (!written) {
        return std::nullopt;
    }
    out.resize(*written);
    return out;
}

std::optional<std::size_t> aead_open_into(const AeadKey& key, const AeadNonce& nonce,
                                          ByteView ciphertext_and_tag, std::span<std::uint8_t> out,
                                          ByteView associated_data) {
    // The order matters: the tag-length test must come before the unsigned subtraction. A 116-byte
    // input needs room for 100 bytes. A larger buffer is accepted, so callers must go by the
    // returned length and not by the buffer's size.
    if (!ensure_initialized() || ciphertext_and_tag.size() < kAeadTagSize ||
        out.size() < ciphertext_and_tag.size() - kAeadTagSize) {
        return std::nullopt;
    }
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            out.data(), &written, nullptr, ciphertext_and_tag.data(), ciphertext_and_tag.size(),
            associated_data.data(), associated_data.size(), nonce.data(), key.data()) != 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(written);
}

Ed25519KeyPair ed25519_keypair_from_seed(const Ed25519Seed& seed) {
    ensure_initialized();
    Ed25519KeyPair pair;
    // The seed fully determines the pair, so storing the seed is enough to recreate both keys.
    crypto_sign_ed25519_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
    return pair;
}

Ed25519Signature ed25519_sign(const Ed25519SecretKey& secret_key, ByteView message) {
    ensure_initialized();
    Ed25519Signature signature;
    // The null argument skips the length output, because a detached signature is always 64 bytes.
    crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(),
                                 secret_key.data());
    return signature;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                    const Ed25519Signature& signature) {
    if (!ensure_initialized()) {
        return false;
    }
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               public_key.data()) == 0;
}

namespace {

// The neutral element's encoding: x = 0, y = 1.
constexpr Point kIdentity = {1};

}  // namespace

bool point_on_curve(const Point& p) {
    // Addition decodes both operands and refuses anything off the curve, without the subgroup
    // test that crypto_core_ed25519_is_valid_point adds.
    return point_add(p, kIdentity).has_value();
}

bool point_in_main_subgroup(const Point& p) {
    ensure_initialized();
    if (crypto_core_ed25519_is_valid_point(p.data()) != 1) {
        return false;
    }
    // Builds of libsodium without the fix for CVE-2025-69277 let a point with a component of
    // order two through (they test only that [l]P has x = 0). Such a point changes under a
    // multiplication by l + 1; a point of the prime-order subgroup does not.
    static constexpr Scalar kOrderPlusOne = {0xee, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                             0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                             0,    0,    0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0x10};
    Point same;
    // Multiplying by l + 1 gives [l]P + P, which is P exactly when [l]P is the identity. With an
    // order-two component T, l + 1 is even, so T drops out and the result differs from P.
    // Comparing bytes is enough because the check above has already refused non-canonical
    // encodings.
    return crypto_scalarmult_ed25519_noclamp(same.data(), kOrderPlusOne.data(), p.data()) == 0 &&
           same == p;
}

// The operands get no subgroup test, so a sum may lie outside the prime-order subgroup. Passing it
// to scalarmult applies that test.
std::optional<Point> point_add(const Point& p, const Point& q) {
    ensure_initialized();
    Point out;
    if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<Point> point_sub(const Point& p, const Point& q) {
    ensure_initialized();
    Point out;
    if (crypto_core_ed25519_sub(out.data(), p.data(), q.data()) != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<Point> scalarmult(const Scalar& n, const Point& p) {
    // libsodium refuses points outside the prime-order subgroup itself, but not every build
    // does so reliably; see point_in_main_subgroup.
    if (!point_in_main_subgroup(p)) {
        return std::nullopt;
    }
    Point out;
    if (crypto_scalarmult_ed25519_noclamp(out.data(), n.data(), p.data()) != 0) {
        return std::nullopt;
    }
    return out;
}

// The base point is fixed and of prime order, so the subgroup check made in scalarmult is not
// needed here.
std::optional<Point> scalarmult_base(const Scalar& n) {
    ensure_initialized();
    Point out;
    if (crypto_scalarmult_ed25519_base_noclamp(out.data(), n.data()) != 0) {
        return std::nullopt;
    }
    return out;
}

// The result can be zero, which scalarmult and scalarmult_base then refuse.
Scalar scalar_reduce(const std::array<std::uint8_t, 64>& little_endian) {
    ensure_initialized();
    Scalar out;
    crypto_core_ed25519_scalar_reduce(out.data(), little_endian.data());
    return out;
}

Scalar scalar_reduce_big_endian(const std::array<std::uint8_t, 48>& big_endian) {
    std::array<std::uint8_t, 64> little_endian{};
    // The last big-endian byte lands at index 0, so an input ending in 01 00 starts 00 01 here and
    // still means 256. The 16 bytes above the copied 48 stay zero and leave the value unchanged.
    std::reverse_copy(big_endian.begin(), big_endian.end(), little_endian.begin());
    Scalar out = scalar_reduce(little_endian);
    secure_zero(little_endian);
    return out;
}

void secure_zero(std::span<std::uint8_t> bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace kestrum::protocol::crypto
