#pragma once

// SPAKE2 over the prime-order subgroup of edwards25519, as used by the session handshake.
// The viewer is side A (message prefix 0x41, blinding point M), the host side B (0x42, N).

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "protocol/buf.hpp"
#include "protocol/crypto.hpp"

namespace kestrum::protocol::spake2 {

inline constexpr std::size_t kMessageSize = 33;
inline constexpr std::uint8_t kSideA = 0x41;
inline constexpr std::uint8_t kSideB = 0x42;

using Message = std::array<std::uint8_t, kMessageSize>;
using SharedSecret = std::array<std::uint8_t, 32>;

enum class Side : std::uint8_t { A, B };

// The only failure: the peer's message is refused, or (with negligible probability) a scalar
// came out as zero.
struct Rejected {};

// One side's state between sending its own message and receiving the peer's.
class State {
  public:
    // Starts with a fresh secret scalar from the system's random generator.
    static std::expected<State, Rejected> start(Side side, ByteView password, std::string id_a,
                                                std::string id_b);
    // Starts from 64 given bytes, read as a little-endian integer and reduced; for callers
    // that must reproduce a run.
    static std::expected<State, Rejected> start_with_seed(Side side, ByteView password,
                                                          std::string id_a, std::string id_b,
                                                          const std::array<std::uint8_t, 64>& seed);

    State(State&&) noexcept;
    State& operator=(State&&) noexcept;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    const Message& message() const { return message_; }

    // Consumes the peer's message: exactly 33 bytes, the peer's side byte, then a point of the
    // curve. The peer element less its blinding point must lie in the prime-order group and
    // the shared point must not be the identity.
    std::expected<SharedSecret, Rejected> finish(ByteView peer_message) const;

  private:
    State() = default;

    Side side_ = Side::A;
    crypto::Scalar secret_{};
    crypto::Scalar password_scalar_{};
    Bytes password_;
    std::string id_a_;
    std::string id_b_;
    Message message_{};
};

// w: HKDF-SHA256 of the password with an empty salt and the info "SPAKE2 pw", 48 bytes read
// big-endian and reduced modulo the group order.
crypto::Scalar password_scalar(ByteView password);

}  // namespace kestrum::protocol::spake2
