// The host's opening of a paired viewer (kestrum-host's ViewerOpening): the viewer's hello,
// answered or refused, then its first control record, judged as a Request, a wrong password
// or something else.
//
// Input: a mode byte, then
//   mode odd:  a 16-bit length n, n bytes of hello, and the rest as the first record;
//   mode even: a genuine hello from a viewer with the right password (mode & 2) or a wrong
//              one; the first record is the rest when there is any (mode & 4 flips its
//              bits over the viewer's sealed Request), else the viewer's sealed Request.

#include "fuzz.hpp"
#include "handshake_keys.hpp"
#include "protocol/channels.hpp"
#include "protocol/handshake.hpp"
#include "viewer_opening.hpp"

namespace kestrum::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    for (std::uint8_t mode : {0, 2, 4, 6}) {
        out.push_back(Input{mode});
    }
    out.push_back(Input{2, 0x00, 0x01, 0x02});
    auto started = protocol::start_handshake(kPassword, kHostId, viewer_identity(), std::nullopt);
    // Sized first: inserting into a three-byte vector trips a false -Warray-bounds in g++ 12.
    const auto& hello = started->viewer_hello;
    Input raw(3 + hello.size() + 40, 0x5a);
    raw[0] = 1;
    raw[1] = static_cast<std::uint8_t>(hello.size() >> 8);
    raw[2] = static_cast<std::uint8_t>(hello.size());
    std::copy(hello.begin(), hello.end(), raw.begin() + 3);
    out.push_back(raw);
    return out;
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using namespace kestrum::fuzz;
    using kestrum::tools::ViewerOpening;
    Source source(data, size);
    const std::uint8_t mode = source.u8();
    const std::string password(kPassword);
    ViewerOpening opening(password, kHostId, host_identity());

    if (mode % 2 == 1) {
        const std::uint16_t length = source.u16();
        const ByteView hello = source.bytes(length);
        const ByteView record = source.rest();
        if (!opening.on_hello(hello)) {
            return 0;
        }
        (void)opening.on_request(record);
        return 0;
    }

    const bool right = (mode & 2) != 0;
    auto started = start_handshake(right ? kPassword : "a wrong password", kHostId,
                                   viewer_identity(), std::nullopt);
    check(started.has_value(), "the viewer starts");
    auto host_hello = opening.on_hello(started->viewer_hello);
    check(host_hello.has_value(), "a genuine hello is answered, whatever its password");
    auto session = finish_handshake(std::move(started->pending), *host_hello);
    check(session.has_value(), "the viewer accepts the host's answer");
    auto request = seal_control(session->control, Request{});
    check(request.has_value(), "the viewer seals its Request");

    const ByteView rest = source.rest();
    if (rest.empty()) {
        const auto verdict = opening.on_request(*request);
        check(verdict ==
                  (right ? ViewerOpening::Verdict::Request : ViewerOpening::Verdict::WrongPassword),
              "a sealed Request opens exactly when the password was right");
        return 0;
    }
    Bytes record(rest.begin(), rest.end());
    if (mode & 4) {
        for (std::size_t i = 0; i < record.size() && i < request->size(); ++i) {
            record[i] ^= (*request)[i];
        }
    }
    const auto verdict = opening.on_request(record);
    if (!right) {
        check(verdict == ViewerOpening::Verdict::WrongPassword,
              "nothing opens under the keys of a wrong password");
    }
    return 0;
}
