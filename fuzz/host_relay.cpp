// The relay stream as the relay reads it from hosts and viewers: body decoding with the host
// messages, and the stream decoder fed in chunks of varying size, which must give the same
// messages and the same error as when fed the stream whole, the messages before a bad frame
// included.
//
// Input: one byte choosing the chunk sizes, then the stream bytes.

#include <variant>

#include "fuzz.hpp"
#include "protocol/host_relay.hpp"

namespace kestrum::fuzz {

using namespace kestrum::protocol;

namespace {

// Keeps the messages beside the error instead of one or the other, so that what was decoded before
// a bad frame can be compared too.
struct Fed {
    std::vector<HostRelayMessage> messages;
    std::optional<WireError> error;
};

// Pattern 0 serves as the reference run in the target. Bytes still buffered when the stream runs
// out are not inspected, so two runs are compared by their messages and error alone.
Fed feed_in_chunks(ByteView stream, std::uint8_t pattern) {
    HostRelayDecoder decoder;
    Fed out;
    ChunkSizes sizes(pattern);
    while (!stream.empty()) {
        const std::size_t size = sizes.next(stream.size());
        auto got = decoder.feed(stream.first(size));
        stream = stream.subspan(size);
        // Taken before the error is looked at: a single chunk can hold good frames followed by a
        // bad one, and returning first would lose them.
        out.messages.insert(out.messages.end(), std::make_move_iterator(got.messages.begin()),
                            std::make_move_iterator(got.messages.end()));
        // However much has been fed, no more than one header and one body of the largest size may
        // be waiting for further bytes.
        check(decoder.buffered() <= kRelayFrameHeader + kMaxFrameBody, "one frame buffered");
        if (got.error) {
            // The stream has already moved past the failing chunk, so this feeds whatever follows
            // it, possibly nothing. Later bytes must neither revive the decoder nor change its
            // error.
            auto again = decoder.feed(stream);
            check(again.messages.empty() && again.error == got.error, "failed stays failed");
            out.error = got.error;
            return out;
        }
    }
    return out;
}

}  // namespace

// Each message gives two kinds of seed: its bare body, for the body check in the target, and its
// frame, appended to one long stream for the chunked check. The first byte of a seed is the chunk
// pattern, which the target reads before anything else.
std::vector<Input> seeds() {
    PairingToken token{};
    token.fill(0x33);
    ViewerSource v4{.v6 = false, .address = {127, 0, 0, 9}, .port = 40000};
    ViewerSource v6{.v6 = true,
                    .address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                    .port = 7};
    const std::vector<HostRelayMessage> messages{HostHello{},
                                                 Keepalive{},
                                                 PairedFrom{token, v4},
                                                 PairedFrom{token, v6},
                                                 Hello{Role::Host},
                                                 HostRegistered{1234567890},
                                                 PairEnd{},
                                                 Data{Bytes{1, 2, 3}}};
    std::vector<Input> out;
    Input stream{5};
    for (const HostRelayMessage& message : messages) {
        auto body = encode_host_relay_body(message);
        auto frame = encode_host_relay_frame(message);
        if (body && frame) {
            out.push_back(Input{0});
            out.back().insert(out.back().end(), body->begin(), body->end());
            stream.insert(stream.end(), frame->begin(), frame->end());
        }
    }
    out.push_back(stream);
    return out;
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using kestrum::fuzz::check;
    kestrum::fuzz::Source source(data, size);
    const std::uint8_t pattern = source.u8();
    const ByteView stream = source.rest();

    // The same bytes are tried as one bare body and, further down, as a framed stream.
    if (auto message = decode_host_relay_body(stream)) {
        auto again = encode_host_relay_body(*message);
        check(again.has_value(), "a decoded message encodes");
        // Stricter than comparing messages: an accepted body must be the only encoding of its
        // message. The sizes are compared first because std::equal reads as many bytes from the
        // stream as the new encoding has.
        check(ByteView(*again).size() == stream.size() &&
                  std::equal(again->begin(), again->end(), stream.begin()),
              "a decoded body encodes to the same bytes");
        // Messages that also exist in the viewer's protocol must mean the same to both decoders,
        // so the viewer's one has to accept these bytes as well.
        if (auto relay = to_relay(*message)) {
            auto plain = decode_relay_body(stream);
            check(plain && *plain == *relay, "relay messages decode as the viewer decodes them");
        }
    }

    auto whole = kestrum::fuzz::feed_in_chunks(stream, 0);
    auto chunked = kestrum::fuzz::feed_in_chunks(stream, pattern);
    check(whole.messages == chunked.messages, "chunking does not change the messages");
    check(whole.error == chunked.error, "chunking does not change the failure");
    return 0;
}
