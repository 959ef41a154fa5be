/*
 * Runs one side of a SPAKE2 password-authenticated key exchange. Starting a state derives the
 * password scalar w, picks a secret scalar and prepares the outgoing message; finish then takes
 * the peer's message and returns a 32-byte hash as the shared secret. The two sides run the same
 * code and differ only in the side byte, the blinding point they add or remove, and which element
 * counts as first in the final hash.
 */
#include "protocol/spake2.hpp"

#include <algorithm>
#include <utility>

#include "protocol/random.hpp"

namespace kestrum::protocol::spake2 {

namespace {

constexpr crypto::Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                              0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                              0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr crypto::Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                              0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                              0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

ByteView text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const crypto::Point& own_blinding(Side side) {
    return side == Side::A ? kM : kN;
}
// The mirror of own_blinding: what one side adds to its element, the other has to subtract, so the
// two selections must stay opposite.
const crypto::Point& peer_blinding(Side side) {
    return side == Side::A ? kN : kM;
}
std::uint8_t own_side_byte(Side side) {
    return side == Side::A ? kSideA : kSideB;
}
std::uint8_t peer_side_byte(Side side) {
    return side == Side::A ? kSideB : kSideA;
}

}  // namespace

crypto::Scalar password_scalar(ByteView password) {
    auto prk = crypto::hkdf_extract({}, password);
    auto okm = crypto::hkdf_expand_array<48>(prk, text_bytes(kPasswordInfo));
    // The extracted key and the expanded bytes below both lead straight to w, so each is wiped as
    // soon as it has been used.
    crypto::secure_zero(prk);
    // 48 bytes is far below HKDF's limit, so the expansion cannot fail.
    crypto::Scalar w = crypto::scalar_reduce_big_endian(*okm);
    crypto::secure_zero(*okm);
    return w;
}

std::expected<State, Rejected> State::start(Side side, ByteView password, std::string id_a,
                                            std::string id_b) {
    auto seed = random_array<64>();
    auto state = start_with_seed(side, password, std::move(id_a), std::move(id_b), seed);
    // The seed determines the secret scalar, so this copy is cleared whether or not the start
    // succeeded.
    crypto::secure_zero(seed);
    return state;
}

std::expected<State, Rejected> State::start_with_seed(Side side, ByteView password,
                                                      std::string id_a, std::string id_b,
                                                      const std::array<std::uint8_t, 64>& seed) {
    State state;
    state.side_ = side;
    state.secret_ = crypto::scalar_reduce(seed);
    state.password_scalar_ = password_scalar(password);
    // The raw password is kept beside its scalar because finish hashes the password itself into
    // the shared secret.
    state.password_.assign(password.begin(), password.end());
    state.id_a_ = std::move(id_a);
    state.id_b_ = std::move(id_b);

    // The element sent is secret * B + w * (own blinding point), where B is the base point.
    auto public_part = crypto::scalarmult_base(state.secret_);
    auto blinding = crypto::scalarmult(state.password_scalar_, own_blinding(side));
    if (!public_part || !blinding) {
        // Leaving early still runs the destructor of the local state, which wipes the scalars and
        // the password.
        return std::unexpected(Rejected{});
    }
    auto element = crypto::point_add(*public_part, *blinding);
    if (!element) {
        return std::unexpected(Rejected{});
    }
    state.message_[0] = own_side_byte(side);
    std::copy(element->begin(), element->end(), state.message_.begin() + 1);
    return state;
}

State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;

State::~State() {
    crypto::secure_zero(secret_);
    crypto::secure_zero(password_scalar_);
    crypto::secure_zero(password_);
}

std::expected<SharedSecret, Rejected> State::finish(ByteView peer_message) const {
    if (peer_message.size() != kMessageSize || peer_message[0] != peer_side_byte(side_)) {
        return std::unexpected(Rejected{});
    }
    crypto::Point peer_element;
    std::copy(peer_message.begin() + 1, peer_message.end(), peer_element.begin());

    // The peer sent y * B + w * (its blinding point). Subtracting the second term leaves y * B,
    // and multiplying by our secret x gives x * y * B. With secrets 3 and 5, one side computes 3 *
    // 5B and the other 5 * 3B, both 15B. A different password is not reported here: it leads to a
    // different secret.
    auto blinding = crypto::scalarmult(password_scalar_, peer_blinding(side_));
    if (!blinding) {
        return std::unexpected(Rejected{});
    }
    // point_sub refuses an element that does not decode; scalarmult then refuses one whose
    // unblinded value lies outside the prime-order group, and an identity result.
    auto unblinded = crypto::point_sub(peer_element, *blinding);
    if (!unblinded) {
        return std::unexpected(Rejected{});
    }
    auto shared_point = crypto::scalarmult(secret_, *unblinded);
    if (!shared_point) {
        return std::unexpected(Rejected{});
    }

    crypto::Point own_element;
    std::copy(message_.begin() + 1, message_.end(), own_element.begin());
    // The order follows the roles, side A's element first, not who is computing; otherwise the two
    // sides would hash different inputs.
    const crypto::Point& x = side_ == Side::A ? own_element : peer_element;
    const crypto::Point& y = side_ == Side::A ? peer_element : own_element;

    auto password_hash = crypto::sha256(password_);
    auto id_a_hash = crypto::sha256(text_bytes(id_a_));
    auto id_b_hash = crypto::sha256(text_bytes(id_b_));
    // Password and IDs go in as 32-byte hashes, so all six parts have a fixed length and their
    // boundaries cannot shift: IDs "ab" and "c" give a different input from "a" and "bc".
    SharedSecret secret =
        crypto::sha256({password_hash, id_a_hash, id_b_hash, x, y, *shared_point});
    crypto::secure_zero(password_hash);
    crypto::secure_zero(*shared_point);
    return secret;
}

}  // namespace kestrum::protocol::spake2
