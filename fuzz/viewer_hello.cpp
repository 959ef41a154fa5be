// The host answering a viewer: respond_handshake with the input standing in for the
// ViewerHello.
//
// Input: a mode byte, then
//   mode odd:  the ViewerHello as received;
//   mode even: a SPAKE2 message, signed here with the viewer's key, so the password step sees
//              hostile points behind a valid signature.

#include "fuzz.hpp"
#include "handshake_keys.hpp"

namespace kestrum::fuzz {

std::vector<Input> seeds() {
    using namespace kestrum::protocol;
    std::vector<Input> out;
    for (int i = 0; i < 2; ++i) {
        auto started = start_handshake(kPassword, kHostId, viewer_identity(), std::nullopt);
        // Sized first: inserting into a one-byte vector trips a false -Warray-bounds in g++ 12.
        Input hello(1 + started->viewer_hello.size(), 1);
        std::copy(started->viewer_hello.begin(), started->viewer_hello.end(), hello.begin() + 1);
        out.push_back(hello);
        const auto& message = started->pending.spake.message();
        Input spake(1 + message.size(), 0);
        std::copy(message.begin(), message.end(), spake.begin() + 1);
        out.push_back(spake);
    }
    out.push_back(Input{0});
    out.push_back(Input(34, 0xff));
    return out;
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using namespace kestrum::fuzz;
    Source source(data, size);
    const std::uint8_t mode = source.u8();
    const ByteView rest = source.rest();

    Bytes viewer_hello;
    if (mode % 2 == 1) {
        viewer_hello.assign(rest.begin(), rest.end());
    } else {
        const PublicKey& key = viewer_identity().public_key();
        viewer_hello =
            hello_bytes(kViewerHelloType, key,
                        viewer_identity().sign(viewer_transcript(kHostId, key, rest)), rest);
    }

    auto responded = respond_handshake(kPassword, kHostId, host_identity(), viewer_hello);
    if (!responded) {
        return 0;
    }
    check(viewer_hello.size() > 33 &&
              std::equal(responded->viewer_key.begin(), responded->viewer_key.end(),
                         viewer_hello.begin() + 1),
          "the viewer key is the one the hello presented");
    check(responded->session.role == SessionRole::Host, "host role");
    check(responded->session.host_key == host_identity().public_key(), "own key as host key");
    const Bytes& answer = responded->host_hello;
    check(answer.size() >= 1 + 32 + 64 + 2 && answer[0] == kHostHelloType,
          "the answer is a host hello");
    check(verify_signature(host_identity().public_key(),
                           host_transcript(kHostId, responded->viewer_key,
                                           ByteView(viewer_hello).subspan(1 + 32 + 64 + 2),
                                           ByteView(answer).subspan(1 + 32 + 64 + 2)),
                           [&] {
                               Signature signature{};
                               std::copy_n(answer.begin() + 1 + 32, 64, signature.begin());
                               return signature;
                           }()),
          "the answer is signed over both messages");
    return 0;
}
