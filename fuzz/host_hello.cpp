// The viewer finishing the handshake: finish_handshake after a real start_handshake, with the
// input standing in for the host's answer.
//
// Input: a mode byte, then
//   mode % 3 == 0: the HostHello as received;
//   mode % 3 == 1: bytes XORed over (and past the end of) a real HostHello for this viewer
//                  hello, so zero bytes leave it genuine;
//   mode % 3 == 2: a SPAKE2 message, signed here with the host's key, so the password step
//                  sees hostile points behind a valid signature.
// mode / 3 % 3 picks the pinned host key: none, the host's, or another.

#include "fuzz.hpp"
#include "handshake_keys.hpp"

namespace kestrum::fuzz {

std::vector<Input> seeds() {
    Input genuine(1 + 1 + 32 + 64 + 2 + 33, 0);
    genuine[0] = 1;
    Input pinned = genuine;
    pinned[0] = 4;
    Input wrong_pin = genuine;
    wrong_pin[0] = 7;
    Input spake(1 + 33, 0x42);
    spake[0] = 2;
    Input raw{0, protocol::kHostHelloType};
    raw.resize(1 + 1 + 32 + 64 + 2 + 33, 0x11);
    raw[1 + 1 + 32 + 64] = 0;
    raw[1 + 1 + 32 + 64 + 1] = 33;
    return {genuine, pinned, wrong_pin, spake, raw, Input{1, 0, 0, 0, 1}};
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using namespace kestrum::fuzz;
    Source source(data, size);
    const std::uint8_t mode = source.u8();
    const ByteView rest = source.rest();

    const PublicKey& host_key = host_identity().public_key();
    PublicKey other_key = host_key;
    other_key[0] ^= 1;
    std::optional<PublicKey> pin;
    if (mode / 3 % 3 == 1) {
        pin = host_key;
    } else if (mode / 3 % 3 == 2) {
        pin = other_key;
    }

    auto started = start_handshake(kPassword, kHostId, viewer_identity(), pin);
    check(started.has_value(), "start with valid settings");

    Bytes host_hello;
    std::optional<RespondedHandshake> real;
    switch (mode % 3) {
        case 0:
            host_hello.assign(rest.begin(), rest.end());
            break;
        case 1: {
            auto responded =
                respond_handshake(kPassword, kHostId, host_identity(), started->viewer_hello);
            check(responded.has_value(), "the host answers a genuine viewer hello");
            host_hello = responded->host_hello;
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (i < host_hello.size()) {
                    host_hello[i] ^= rest[i];
                } else {
                    host_hello.push_back(rest[i]);
                }
            }
            real.emplace(std::move(*responded));
            break;
        }
        default: {
            const Bytes transcript = host_transcript(kHostId, viewer_identity().public_key(),
                                                     started->pending.spake.message(), rest);
            host_hello =
                hello_bytes(kHostHelloType, host_key, host_identity().sign(transcript), rest);
            break;
        }
    }

    auto session = finish_handshake(std::move(started->pending), host_hello);
    const bool genuine = real && host_hello == real->host_hello;
    if (genuine && pin != other_key) {
        check(session.has_value(), "a genuine answer finishes the handshake");
    }
    if (!session) {
        return 0;
    }
    check(!pin || session->host_key == *pin, "a pinned key is kept to");
    check(host_hello.size() > 33 && std::equal(session->host_key.begin(), session->host_key.end(),
                                               host_hello.begin() + 1),
          "the session carries the key the host presented");
    if (mode % 3 == 1) {
        check(genuine, "only the genuine answer is accepted");
        // Both ends derived the same keys: a host record opens at the viewer.
        auto record = seal_control(real->session.control, Ping{7});
        check(record.has_value(), "host seals");
        auto opened = open_control(session->control, *record);
        check(opened && *opened == ControlMessage{Ping{7}}, "viewer opens the host's record");
    }
    return 0;
}
