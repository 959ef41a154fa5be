#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/buf.hpp"

namespace kestrum::protocol {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using SecretSeed = std::array<std::uint8_t, 32>;

// An Ed25519 key pair, kept in its persistent form (the seed) and its expanded form.
class Identity {
  public:
    // A new key pair from the operating system's secure random generator.
    static Identity generate();
    // Accepts every 32-byte value; the same seed always gives the same key pair.
    static Identity from_secret(const SecretSeed& seed);

    Identity(const Identity&) = default;
    Identity& operator=(const Identity&) = default;
    ~Identity();

    const SecretSeed& secret_bytes() const { return seed_; }
    const PublicKey& public_key() const { return public_key_; }

    // Pure Ed25519 (no context, no pre-hash); deterministic.
    Signature sign(ByteView message) const;

  private:
    explicit Identity(const SecretSeed& seed);

    SecretSeed seed_;
    std::array<std::uint8_t, 64> expanded_secret_;
    PublicKey public_key_;
};

// True when `signature` is a valid Ed25519 signature of `message` under `public_key`.
// Besides an undecodable key and a failed RFC 8032 check this also refuses small-order or
// non-canonical public keys and a small-order R, none of which an honest signer produces.
[[nodiscard]] bool verify_signature(const PublicKey& public_key, ByteView message,
                                    const Signature& signature);

inline constexpr std::uint64_t kMinHostId = 1'000'000'000;
inline constexpr std::uint64_t kMaxHostId = 9'999'999'999;

// Exactly ten decimal digits, the first not zero.
constexpr bool is_valid_host_id(std::uint64_t id) {
    return id >= kMinHostId && id <= kMaxHostId;
}

// The host ID typed by a user: ASCII digits, with spaces and hyphens ignored; anything else,
// or a digit count other than ten, gives nothing.
std::optional<std::uint64_t> parse_host_id(std::string_view text);
std::optional<std::uint64_t> parse_host_id(std::u16string_view text);

}  // namespace kestrum::protocol
