#pragma once

// Thin wrappers over libsodium for every primitive the protocol uses. Nothing here aborts:
// failures come back as an empty optional or false.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "protocol/buf.hpp"

namespace kestrum::protocol::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// Initialises libsodium once per process (thread-safe). Every function below calls it, so
// callers only need it to learn whether the library is usable at all.
bool ensure_initialized();

// Digests over the concatenation of the given parts.
Sha256Digest sha256(std::initializer_list<ByteView> parts);
Sha512Digest sha512(std::initializer_list<ByteView> parts);
inline Sha256Digest sha256(ByteView data) {
    return sha256({data});
}
inline Sha512Digest sha512(ByteView data) {
    return sha512({data});
}

Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> message_parts);
inline Sha256Digest hmac_sha256(ByteView key, ByteView message) {
    return hmac_sha256(key, {message});
}

// HKDF with SHA-256 (RFC 5869). An empty salt stands for 32 zero bytes.
Sha256Digest hkdf_extract(ByteView salt, ByteView input_key_material);
// Fails for a length above 255 * 32 bytes.
std::optional<Bytes> hkdf_expand(const Sha256Digest& prk, ByteView info, std::size_t length);

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hkdf_expand_array(const Sha256Digest& prk,
                                                             ByteView info) {
    auto bytes = hkdf_expand(prk, info, N);
    if (!bytes) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// ChaCha20-Poly1305, IETF variant (RFC 8439).
using AeadKey = std::array<std::uint8_t, 32>;
using AeadNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kAeadTagSize = 16;

// Ciphertext followed by the 16-byte tag.
std::optional<Bytes> aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                               ByteView associated_data = {});
// Fails when the input is shorter than a tag or does not authenticate.
std::optional<Bytes> aead_open(const AeadKey& key, const AeadNonce& nonce,
                               ByteView ciphertext_and_tag, ByteView associated_data = {});
// The same into the caller's buffer, for the receive path that opens many records a second: the
// plaintext's length, or nothing when the buffer is too short or the input does not open.
std::optional<std::size_t> aead_open_into(const AeadKey& key, const AeadNonce& nonce,
                                          ByteView ciphertext_and_tag, std::span<std::uint8_t> out,
                                          ByteView associated_data = {});

// Ed25519 signatures (RFC 8032, pure variant).
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519SecretKey = std::array<std::uint8_t, 64>;  // seed followed by the public key
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
    Ed25519PublicKey public_key;
    Ed25519SecretKey secret_key;
};

Ed25519KeyPair ed25519_keypair_from_seed(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519SecretKey& secret_key, ByteView message);
// libsodium's verification: besides the RFC 8032 checks it refuses small-order and
// non-canonical public keys and a small-order R.
bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                    const Ed25519Signature& signature);

// Arithmetic in the edwards25519 group. Points are 32-byte compressed encodings, scalars
// 32-byte little-endian integers below the group order.
using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The encoding decompresses to a point of the curve (no subgroup test).
bool point_on_curve(const Point& p);
// libsodium's stricter test: canonical, on the curve, in the prime-order subgroup, not of
// small order.
bool point_in_main_subgroup(const Point& p);

// Fail when an operand does not decode to a point of the curve.
std::optional<Point> point_add(const Point& p, const Point& q);
std::optional<Point> point_sub(const Point& p, const Point& q);
// [n]p without clamping. Fails when p is not in the main subgroup, n is zero or the result is
// the identity.
std::optional<Point> scalarmult(const Scalar& n, const Point& p);
// [n]B without clamping. Fails when n is zero.
std::optional<Point> scalarmult_base(const Scalar& n);

// A 64-byte little-endian integer modulo the group order.
Scalar scalar_reduce(const std::array<std::uint8_t, 64>& little_endian);
// A 48-byte big-endian integer modulo the group order.
Scalar scalar_reduce_big_endian(const std::array<std::uint8_t, 48>& big_endian);

// Overwrites memory in a way the compiler keeps.
void secure_zero(std::span<std::uint8_t> bytes);

}  // namespace kestrum::protocol::crypto
