// The relay stream: body decoding, the frame decoder fed in chunks of varying size, and the
// viewer's exchange fed what comes out.
//
// Input: one byte choosing the chunk sizes, then the stream bytes.

#include <variant>

#include "fuzz.hpp"
#include "protocol/relay.hpp"

namespace kestrum::fuzz {

using namespace kestrum::protocol;

namespace {

// Fixed values keep the seeds the same from run to run.
std::vector<RelayMessage> sample_messages() {
    PublicKey key{};
    key.fill(0x11);
    Signature signature{};
    signature.fill(0x22);
    PairingToken token{};
    token.fill(0x33);
    std::array<std::uint8_t, 32> challenge{};
    challenge.fill(0x44);
    return {Hello{Role::Viewer},
            HostChallenge{challenge},
            HostRegister{key, signature},
            HostRegistered{1234567890},
            HostResume{1234567890, key, signature},
            PairEnd{},
            Connect{9876543210},
            Accepted{},
            Paired{token},
            Refused{RefuseReason::Busy},
            Data{Bytes{1, 2, 3, 4, 5}}};
}

// Feeds `stream` in chunks whose sizes follow `pattern`, gathering what comes out.
std::expected<std::vector<RelayMessage>, WireError> feed_in_chunks(ByteView stream,
                                                                   std::uint8_t pattern) {
    // A failure returns the error alone, and the messages gathered so far are dropped. The target
    // therefore compares messages only when the whole stream decodes.
    RelayDecoder decoder;
    std::vector<RelayMessage> out;
    ChunkSizes sizes(pattern);
    while (!stream.empty()) {
        const std::size_t size = sizes.next(stream.size());
        auto got = decoder.feed(stream.first(size));
        stream = stream.subspan(size);
        if (!got) {
            // Feeds what follows the failing chunk, which may be empty; the first error must be
            // reported again.
            auto again = decoder.feed(stream);
            check(!again && again.error() == got.error(), "a failed decoder stays failed");
            return std::unexpected(got.error());
        }
        out.insert(out.end(), std::make_move_iterator(got->begin()),
                   std::make_move_iterator(got->end()));
    }
    return out;
}

// The messages come straight from the input, so they can arrive in any order, and the exchange has
// to answer each one. The loop does not stop when the exchange ends, because its behaviour after
// that point is checked as well.
void drive_exchange(const std::vector<RelayMessage>& messages) {
    ViewerRelayExchange exchange;
    check(exchange.start(1234567890).has_value(), "start with a valid host id");
    for (const RelayMessage& message : messages) {
        // Read before the call, since on_message may itself end the exchange. The last check
        // concerns messages that arrive after the end, not the one that causes it.
        const auto before = exchange.state();
        ExchangeOutcome outcome = exchange.on_message(message);
        if (std::holds_alternative<ProtocolViolation>(outcome) ||
            std::holds_alternative<RefusedByRelay>(outcome)) {
            check(exchange.state() == ViewerRelayExchange::State::Ended, "ending outcome ends");
        }
        // The token is available both in the outcome and from the exchange, and the two must
        // agree.
        if (auto* done = std::get_if<PairingDone>(&outcome)) {
            check(exchange.token() && *exchange.token() == done->token, "token kept");
        }
        if (before == ViewerRelayExchange::State::Ended) {
            check(std::holds_alternative<ProtocolViolation>(outcome), "nothing after the end");
        }
    }
}

}  // namespace

// Body seeds start with pattern 0, while the two stream seeds carry patterns 3 and 7 to split
// their frames differently.
std::vector<Input> seeds() {
    std::vector<Input> out;
    Input stream{3};
    for (const RelayMessage& message : sample_messages()) {
        auto body = encode_relay_body(message);
        auto frame = encode_relay_frame(message);
        if (body && frame) {
            out.push_back(Input{0});
            out.back().insert(out.back().end(), body->begin(), body->end());
            stream.insert(stream.end(), frame->begin(), frame->end());
        }
    }
    out.push_back(stream);
    // The pairing sequence the viewer expects.
    Input pairing{7};
    // Accepted and then Paired take the exchange through pairing, and Data follows so that a
    // message after it is covered too. The parentheses in Bytes(40, 9) matter: they give forty
    // bytes of value 9, where braces would give two bytes.
    for (const RelayMessage& message :
         {RelayMessage{Accepted{}}, RelayMessage{Paired{}}, RelayMessage{Data{Bytes(40, 9)}}}) {
        auto frame = encode_relay_frame(message);
        pairing.insert(pairing.end(), frame->begin(), frame->end());
    }
    out.push_back(pairing);
    return out;
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using kestrum::fuzz::check;
    kestrum::fuzz::Source source(data, size);
    const std::uint8_t pattern = source.u8();
    const ByteView stream = source.rest();

    // Compares messages rather than bytes, so a body that encodes differently the second time
    // passes as long as it decodes to the same message. A message the encoder refuses is skipped.
    if (auto message = decode_relay_body(stream)) {
        if (auto again = encode_relay_body(*message)) {
            auto back = decode_relay_body(*again);
            check(back && *back == *message, "relay body survives a round trip");
        }
    }

    auto whole = kestrum::fuzz::feed_in_chunks(stream, 0);
    auto chunked = kestrum::fuzz::feed_in_chunks(stream, pattern);
    // Both runs must agree on success or failure. The exchange is driven once, since equal message
    // lists would take it through the same steps.
    if (whole) {
        check(chunked.has_value(), "chunking does not cause a failure");
        check(*whole == *chunked, "chunking does not change the messages");
        kestrum::fuzz::drive_exchange(*whole);
    } else {
        check(!chunked && chunked.error() == whole.error(), "chunking keeps the failure");
    }
    return 0;
}
