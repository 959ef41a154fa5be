/*
 * Holds an Ed25519 key pair made from a 32-byte seed, signs and verifies with it, and parses typed
 * host ids. The seed and expanded secret are wiped on destruction, as are the temporaries that
 * carried them.
 */
#include "protocol/identity.hpp"

#include "protocol/crypto.hpp"
#include "protocol/random.hpp"

namespace kestrum::protocol {

Identity::Identity(const SecretSeed& seed) : seed_(seed) {
    crypto::Ed25519KeyPair pair = crypto::ed25519_keypair_from_seed(seed);
    expanded_secret_ = pair.secret_key;
    public_key_ = pair.public_key;
    crypto::secure_zero(pair.secret_key);
}

Identity::~Identity() {
    crypto::secure_zero(seed_);
    crypto::secure_zero(expanded_secret_);
}

Identity Identity::generate() {
    SecretSeed seed;
    random_bytes(seed);
    Identity identity(seed);
    // The identity has its own copy by now, so the local seed can be cleared.
    crypto::secure_zero(seed);
    return identity;
}

Identity Identity::from_secret(const SecretSeed& seed) {
    return Identity(seed);
}

Signature Identity::sign(ByteView message) const {
    return crypto::ed25519_sign(expanded_secret_, message);
}

bool verify_signature(const PublicKey& public_key, ByteView message, const Signature& signature) {
    return crypto::ed25519_verify(public_key, message, signature);
}

namespace {

template <typename Char>
std::optional<std::uint64_t> parse_host_id_chars(std::basic_string_view<Char> text) {
    constexpr int kDigits = 10;
    std::uint64_t value = 0;
    int digits = 0;
    for (Char c : text) {
        if (c >= Char('0') && c <= Char('9')) {
            // Stops at the eleventh digit, before it is added, so value cannot overflow.
            if (++digits > kDigits) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - Char('0'));
        } else if (c != Char(' ') && c != Char('-')) {
            return std::nullopt;
        }
    }
    // "123-456 7890" gives 1234567890, while "0123456789" has ten digits but falls below
    // kMinHostId and is refused.
    if (digits != kDigits || !is_valid_host_id(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_host_id(std::string_view text) {
    return parse_host_id_chars(text);
}

std::optional<std::uint64_t> parse_host_id(std::u16string_view text) {
    return parse_host_id_chars(text);
}

}  // namespace kestrum::protocol
