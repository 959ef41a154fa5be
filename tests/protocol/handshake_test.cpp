/*
 * Runs the password handshake between a viewer and a host in memory and checks the sessions or
 * errors that come out. The viewer starts and gets a hello to send plus pending state, the host
 * answers that hello with its own and already has a session, and the viewer finishes by moving in
 * the pending state together with the host's hello. Both hellos carry a SPAKE2 message and a
 * signature by a long-term identity. The failure tables forge hellos, signing them again where the
 * fault should lie behind the signature check, and so fix which error is reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/session.hpp"
#include "protocol/spake2.hpp"
#include "support/hex.hpp"

namespace kestrum::protocol {
namespace {

// Host IDs have ten digits, and the tests below expect nine-digit and eleven-digit values to be
// refused.
constexpr std::uint64_t kHostId = 1234567890;
constexpr std::string_view kPassword = "correct horse battery";

using testing::from_hex;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Parts are joined without lengths or separators. The bytes are copied before the call returns, so
// callers may pass temporaries.
Bytes cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes be64(std::uint64_t value) {
    Bytes out;
    Writer(out).write_u64(value);
    return out;
}

// The whole seed is one repeated byte, so an identity is the same on every run and different fill
// values give different key pairs.
Identity identity_from(std::uint8_t fill) {
    SecretSeed seed;
    seed.fill(fill);
    return Identity::from_secret(seed);
}

const Identity& viewer_identity() {
    // Built on the first call and then shared, so the returned reference stays valid across tests
    // and both sides of a comparison see the same key.
    static const Identity identity = identity_from(0x01);
    return identity;
}

const Identity& host_identity() {
    static const Identity identity = identity_from(0x02);
    return identity;
}

// The parts of a ViewerHello, read at their fixed offsets.
PublicKey viewer_key_in(const Bytes& hello) {
    // Byte 0 is the type and the key takes bytes 1 to 32. The signature follows in bytes 33 to 96
    // and the two-byte message length in 97 and 98.
    PublicKey key;
    std::copy(hello.begin() + 1, hello.begin() + 33, key.begin());
    return key;
}
// The message starts at 1 + 32 + 64 + 2 = 99 and is taken to the end without looking at the length
// field. It works on hellos from either side, since both share this layout, but the input must be
// at least 99 bytes long.
Bytes viewer_message_in(const Bytes& hello) {
    return Bytes(hello.begin() + 99, hello.end());
}

// Nothing is validated here, so tests can build hellos with messages of unusual size whose length
// field still agrees with the content. The length must fit in 16 bits.
Bytes hello_bytes(std::uint8_t type, const PublicKey& key, const Signature& signature,
                  ByteView spake_message) {
    Bytes out = {type};
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), signature.begin(), signature.end());
    Writer(out).write_u16(static_cast<std::uint16_t>(spake_message.size()));
    out.insert(out.end(), spake_message.begin(), spake_message.end());
    return out;
}

// A HostHello carrying `host_message`, signed by `signer` over the host transcript as the
// viewer will rebuild it (unless the caller passes other transcript inputs).
Bytes signed_host_hello(const Identity& signer, std::uint64_t signed_host_id,
                        const Bytes& viewer_hello, ByteView signed_viewer_message,
                        ByteView host_message) {
    // The order of the parts must match what the viewer rebuilds: label, host ID, viewer key,
    // viewer message, host message. The label differs from the viewer's, so a signature made for
    // one kind of hello does not serve as the other.
    Bytes transcript = cat({text("kestrum-host-hello-v1"), be64(signed_host_id),
                            viewer_key_in(viewer_hello), signed_viewer_message, host_message});
    return hello_bytes(2, signer.public_key(), signer.sign(transcript), host_message);
}

StartedHandshake start(std::optional<PublicKey> pinned = std::nullopt,
                       std::string_view password = kPassword) {
    auto started = start_handshake(password, kHostId, viewer_identity(), pinned);
    // ASSERT_TRUE returns without a value, so it cannot be used in a function with a result;
    // EXPECT_TRUE records the failure instead.
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
}

// Answers as the fixed host under kHostId. The password can differ from the one given to start,
// which is how a mismatch is produced.
RespondedHandshake respond(const Bytes& viewer_hello, std::string_view password = kPassword) {
    auto responded = respond_handshake(password, kHostId, host_identity(), viewer_hello);
    EXPECT_TRUE(responded.has_value());
    return std::move(*responded);
}

TEST(Spake2, MatchesAnIndependentComputation) {
    const Bytes password = text(kPassword);
    std::array<std::uint8_t, 64> seed_a;
    std::array<std::uint8_t, 64> seed_b;
    for (std::size_t i = 0; i < 64; ++i) {
        // The two seeds run from 0 to 63 and from 100 to 163, so they differ and still fit in a
        // byte. Fixed seeds make the otherwise random messages reproducible.
        seed_a[i] = static_cast<std::uint8_t>(i);
        seed_b[i] = static_cast<std::uint8_t>(100 + i);
    }
    const std::string id_a = "kestrum-viewer|1234567890";
    const std::string id_b = "kestrum-host|1234567890";
    // Both sides pass the two names in the same order, viewer first. Only the side argument says
    // which of them is local; swapping the names on one side would make the secrets differ.
    auto a = spake2::State::start_with_seed(spake2::Side::A, password, id_a, id_b, seed_a);
    auto b = spake2::State::start_with_seed(spake2::Side::B, password, id_a, id_b, seed_b);
    ASSERT_TRUE(a && b);

    auto w = spake2::password_scalar(password);
    EXPECT_EQ(Bytes(w.begin(), w.end()),
              from_hex("86ece0f72dd9c1e78e136f73a0e8f582f660967f699534094a9fa0ead2564d0e"));
    // A message is 33 bytes: a side byte, 0x41 for A and 0x42 for B, followed by a 32-byte curve
    // element.
    EXPECT_EQ(Bytes(a->message().begin(), a->message().end()),
              from_hex("4160a49ebc312bb9a2402379ee78e44611b525c48abcb08db1deacc51289d6ddeb"));
    EXPECT_EQ(Bytes(b->message().begin(), b->message().end()),
              from_hex("42a671b8282a972875d10e97e568de400a0c84d6e4e0805bc4cefaddd3c043af1e"));

    const Bytes expected =
        from_hex("2cffb2aa2ae8988043d5f00a696867699b5425601cd7d71bceab402622813f35");
    // Each side finishes with the other's message, not its own.
    auto secret_a = a->finish(b->message());
    auto secret_b = b->finish(a->message());
    ASSERT_TRUE(secret_a && secret_b);
    // Both secrets are compared with a known value, because two sides making the same mistake
    // would still agree with each other.
    EXPECT_EQ(Bytes(secret_a->begin(), secret_a->end()), expected);
    EXPECT_EQ(Bytes(secret_b->begin(), secret_b->end()), expected);
}

TEST(ViewerHello, Layout) {
    StartedHandshake first = start();
    const Bytes& hello = first.viewer_hello;
    ASSERT_EQ(hello.size(), kViewerHelloSize);
    EXPECT_EQ(hello[0], 0x01);
    EXPECT_EQ(viewer_key_in(hello), viewer_identity().public_key());
    // The length is big-endian: 0x0021 is 33, one side byte plus the 32-byte element. Together
    // with the 99 bytes in front, the hello is 132 bytes long.
    EXPECT_EQ(hello[97], 0x00);
    EXPECT_EQ(hello[98], 0x21);
    // The first message byte names the sender's side, and the viewer plays side A.
    EXPECT_EQ(hello[99], 0x41);

    Signature signature;
    std::copy(hello.begin() + 33, hello.begin() + 97, signature.begin());
    // The transcript is rebuilt from the hello and the host ID. The ID is not sent in the hello,
    // yet the signature covers it, so a hello made for one host fails at another.
    Bytes transcript = cat({text("kestrum-viewer-hello-v1"), be64(kHostId),
                            viewer_identity().public_key(), viewer_message_in(hello)});
    EXPECT_TRUE(verify_signature(viewer_identity().public_key(), transcript, signature));

    // Every handshake draws a fresh secret scalar.
    EXPECT_NE(viewer_message_in(start().viewer_hello), viewer_message_in(hello));
}

TEST(StartHandshake, PasswordLengthAndHostId) {
    struct Case {
        std::string name;
        std::string password;
        std::uint64_t host_id;
        // No value means that the start must succeed.
        std::optional<SessionError> error;
    };
    // Password length counts in bytes, from 8 to 128 inclusive, so four two-byte characters are
    // enough. The last row breaks both rules and expects BadPassword, which fixes the password
    // check ahead of the host ID check.
    const std::vector<Case> cases = {
        {"7 bytes", std::string(7, 'a'), kHostId, SessionError::BadPassword},
        {"8 bytes", std::string(8, 'a'), kHostId, std::nullopt},
        {"four two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", kHostId, std::nullopt},
        {"128 bytes", std::string(128, 'a'), kHostId, std::nullopt},
        {"129 bytes", std::string(129, 'a'), kHostId, SessionError::BadPassword},
        {"nine-digit host ID", std::string(8, 'a'), 999999999, SessionError::Malformed},
        {"eleven-digit host ID", std::string(8, 'a'), 10000000000, SessionError::Malformed},
        {"short password wins", std::string(7, 'a'), 0, SessionError::BadPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start_handshake(c.password, c.host_id, viewer_identity(), std::nullopt);
        if (c.error) {
            ASSERT_FALSE(started.has_value());
            EXPECT_EQ(started.error(), *c.error);
        } else {
            ASSERT_TRUE(started.has_value());
            EXPECT_EQ(started->viewer_hello.size(), kViewerHelloSize);
        }
    }
}

TEST(Handshake, SamePasswordGivesBothSidesTheSameChannels) {
    // Pinning the right key must change nothing in the outcome. Without a pin the viewer accepts
    // the key it is shown and reports it in host_key.
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "host key pinned" : "first contact");
        StartedHandshake started =
            start(pinned ? std::optional(host_identity().public_key()) : std::nullopt);
        RespondedHandshake host = respond(started.viewer_hello);
        EXPECT_EQ(host.viewer_key, viewer_identity().public_key());

        auto viewer = finish_handshake(std::move(started.pending), host.host_hello);
        ASSERT_TRUE(viewer.has_value());
        EXPECT_EQ(viewer->role, SessionRole::Viewer);
        EXPECT_EQ(host.session.role, SessionRole::Host);
        EXPECT_EQ(viewer->host_key, host_identity().public_key());
        // Keys are compared by purpose: control is shared in both directions, while the host's
        // cursor sender pairs with the viewer's cursor receiver.
        EXPECT_EQ(viewer->control.key, host.session.control.key);
        EXPECT_EQ(viewer->cursor.key, host.session.cursor_sender.key);
        // Channels must not share a key, so a record from one cannot be opened as a record of
        // another.
        EXPECT_NE(viewer->control.key, viewer->cursor.key);

        // Equal keys alone do not prove that the channels work, so a record goes each way over
        // control, and then one cursor and one video record from host to viewer.
        Bytes request = seal_control(viewer->control, Request{}).value();
        EXPECT_EQ(open_control(host.session.control, request).value(), ControlMessage{Request{}});
        Bytes accept = seal_control(host.session.control, Accept{}).value();
        EXPECT_EQ(open_control(viewer->control, accept).value(), ControlMessage{Accept{}});

        Bytes cursor = seal_cursor(host.session.cursor_sender, {3, 4, true}).value();
        EXPECT_EQ(open_cursor(viewer->cursor, cursor).value(), (CursorPosition{3, 4, true}));
        VideoFragment fragment{.frame_id = 1, .index = 0, .count = 1, .key = true, .data = {9}};
        Bytes video = seal_video(host.session.video_sender, fragment).value();
        EXPECT_EQ(open_video(viewer->video, video).value(), fragment);
    }
}

TEST(Handshake, DifferentPasswordsShowOnlyInTheFirstRecords) {
    StartedHandshake started = start();
    RespondedHandshake host = respond(started.viewer_hello, "another password");
    // The handshake itself succeeds, because SPAKE2 does not tell either side that the passwords
    // differ. The two sides simply hold different keys, and the first sealed record fails to open,
    // whichever side sent it.
    auto viewer = finish_handshake(std::move(started.pending), host.host_hello);
    ASSERT_TRUE(viewer.has_value());

    Bytes accept = seal_control(host.session.control, Accept{}).value();
    EXPECT_EQ(open_control(viewer->control, accept).error(), SessionError::Crypto);
    Bytes request = seal_control(viewer->control, Request{}).value();
    EXPECT_EQ(open_control(host.session.control, request).error(), SessionError::Crypto);
}

TEST(Handshake, PinnedKeyMismatchWinsOverABadSignature) {
    StartedHandshake started = start(host_identity().public_key());
    RespondedHandshake host = respond(started.viewer_hello);
    const Identity impostor = identity_from(0x03);
    Bytes hello = host.host_hello;
    // The key is swapped in place and the signature damaged as well, so two errors apply at once.
    // Expecting HostKeyChanged means the pin is compared before the signature is verified.
    std::copy(impostor.public_key().begin(), impostor.public_key().end(), hello.begin() + 1);
    hello[40] ^= 0xFF;  // the signature would not verify under either key

    auto finished = finish_handshake(std::move(started.pending), hello);
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), SessionError::HostKeyChanged);

    // A correctly signed hello from another key is refused the same way.
    StartedHandshake again = start(host_identity().public_key());
    // This hello would pass a viewer without a pin: the signature covers the right host ID and
    // messages, and the SPAKE2 message comes from a genuine answer. Only the pinned key stands in
    // its way.
    Bytes impostor_hello = signed_host_hello(
        impostor, kHostId, again.viewer_hello, viewer_message_in(again.viewer_hello),
        viewer_message_in(respond(again.viewer_hello).host_hello));
    EXPECT_EQ(finish_handshake(std::move(again.pending), impostor_hello).error(),
              SessionError::HostKeyChanged);
}

crypto::Point point_not_on_curve() {
    crypto::Point candidate{};
    // Only byte 0 is set, so the candidates are the small values y = 2, 3 and so on. The search
    // starts at 2 because 0 and 1 both lie on the curve. It ends at once, as y = 2 has no matching
    // x.
    for (std::uint8_t y = 2;; ++y) {
        candidate[0] = y;
        if (!crypto::point_on_curve(candidate)) {
            return candidate;
        }
    }
}

TEST(Handshake, HostHelloFailures) {
    // Each case turns the viewer's hello and a genuine answer into the bytes the viewer gets.
    using Forge = std::function<Bytes(const Bytes& viewer_hello, const Bytes& genuine)>;
    auto host_message = [](const Bytes& genuine) {
        return Bytes(genuine.begin() + 99, genuine.end());
    };
    // Signs the given message with the real host key over the transcript the viewer will rebuild.
    // The signature then holds, and the message itself must be what gets the hello refused.
    auto signed_with = [](const Bytes& viewer_hello, ByteView message) {
        return signed_host_hello(host_identity(), kHostId, viewer_hello,
                                 viewer_message_in(viewer_hello), message);
    };
    struct Case {
        std::string name;
        Forge forge;
        SessionError error;
    };
    const std::vector<Case> cases = {
        {"type byte 1",
         [](const Bytes&, const Bytes& genuine) {
             Bytes b = genuine;
             // The type byte is not part of the signed transcript, so the signature alone would
             // not catch this change.
             b[0] = 1;
             return b;
         },
         SessionError::Malformed},
        {"one byte too many",
         [](const Bytes&, const Bytes& genuine) {
             Bytes b = genuine;
             // The length field still says 33 while 34 bytes follow, so the hello is refused for
             // its shape alone.
             b.push_back(0);
             return b;
         },
         SessionError::Malformed},
        {"one byte too few",
         [](const Bytes&, const Bytes& genuine) {
             return Bytes(genuine.begin(), genuine.end() - 1);
         },
         SessionError::Malformed},
        {"SPAKE2 length 129",
         [&](const Bytes& viewer_hello, const Bytes&) {
             // A length of 129 is refused while the hello is being parsed, hence Malformed.
             // Lengths of 32 and 34 get past that step and fail later in SPAKE2, which reports
             // BadPassword.
             return signed_with(viewer_hello, Bytes(129, 0x42));
         },
         SessionError::Malformed},
        {"SPAKE2 message of 32 bytes",
         [&](const Bytes& viewer_hello, const Bytes& genuine) {
             Bytes m = host_message(genuine);
             m.pop_back();
             return signed_with(viewer_hello, m);
         },
         SessionError::BadPassword},
        {"SPAKE2 message of 34 bytes",
         [&](const Bytes& viewer_hello, const Bytes& genuine) {
             Bytes m = host_message(genuine);
             m.push_back(0);
             return signed_with(viewer_hello, m);
         },
         SessionError::BadPassword},
        {"side byte 0x41",
         [&](const Bytes& viewer_hello, const Bytes& genuine) {
             Bytes m = host_message(genuine);
             // 0x41 is the viewer's own side byte, so a message from side A must not be accepted
             // where side B is expected.
             m[0] = 0x41;
             return signed_with(viewer_hello, m);
         },
         SessionError::BadPassword},
        {"element not on the curve",
         [&](const Bytes& viewer_hello, const Bytes&) {
             // The side byte and the length are right, so only the check of the element itself can
             // refuse this message.
             return signed_with(viewer_hello, cat({Bytes{0x42}, point_not_on_curve()}));
         },
         SessionError::BadPassword},
        {"element outside the prime-order group",
         [&](const Bytes& viewer_hello, const Bytes&) {
             // (0, -1), the point of order 2
             return signed_with(viewer_hello, from_hex("42ecffffffffffffffffffffffffffffffffffff"
                                                       "ffffffffffffffffffffffff7f"));
         },
         SessionError::BadPassword},
        {"signed for another host ID",
         [&](const Bytes& viewer_hello, const Bytes& genuine) {
             // Only the signature uses the other ID. The viewer rebuilds the transcript with its
             // own kHostId, so the two transcripts differ by that one field.
             return signed_host_hello(host_identity(), kHostId + 1, viewer_hello,
                                      viewer_message_in(viewer_hello), host_message(genuine));
         },
         SessionError::BadSignature},
        {"signed over an altered viewer message",
         [&](const Bytes& viewer_hello, const Bytes& genuine) {
             Bytes altered = viewer_message_in(viewer_hello);
             // The host signs what it claims to have received. A changed byte there means that it
             // answered a different viewer message, and the viewer notices because it signs off on
             // the one it sent.
             altered[5] ^= 0x01;
             return signed_host_hello(host_identity(), kHostId, viewer_hello, altered,
                                      host_message(genuine));
         },
         SessionError::BadSignature},
        {"flipped signature bit",
         [](const Bytes&, const Bytes& genuine) {
             Bytes b = genuine;
             // Offset 33 + 63 = 96 is the last byte of the signature.
             b[33 + 63] ^= 0x01;
             return b;
         },
         SessionError::BadSignature},
        {"host key not on the curve",
         [](const Bytes&, const Bytes& genuine) {
             Bytes b = genuine;
             crypto::Point bad = point_not_on_curve();
             // No key is pinned in this test, so a key that is not a curve point gets as far as
             // signature verification and must fail there without an error of its own.
             std::copy(bad.begin(), bad.end(), b.begin() + 1);
             return b;
         },
         SessionError::BadSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Finishing consumes the pending state, so each case starts a new handshake. The genuine
        // answer is made for this very hello, since a reply to an earlier one would be signed over
        // another viewer message.
        StartedHandshake started = start();
        Bytes genuine = respond(started.viewer_hello).host_hello;
        Bytes forged = c.forge(started.viewer_hello, genuine);
        auto finished = finish_handshake(std::move(started.pending), forged);
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error(), c.error);
    }
}

TEST(RespondHandshake, ViewerHelloFailures) {
    // Makes a correctly signed viewer hello around any message, so that a case can get past the
    // signature check and reach SPAKE2.
    auto signed_viewer_hello = [](ByteView message) {
        Bytes transcript = cat({text("kestrum-viewer-hello-v1"), be64(kHostId),
                                viewer_identity().public_key(), message});
        return hello_bytes(1, viewer_identity().public_key(), viewer_identity().sign(transcript),
                           message);
    };
    const Bytes genuine = start().viewer_hello;
    Bytes wrong_type = genuine;
    wrong_type[0] = 2;
    Bytes bad_signature = genuine;
    // Offset 40 lies inside the signature, which occupies bytes 33 to 96.
    bad_signature[40] ^= 0x01;
    Bytes altered_message = genuine;
    // Offset 110 is byte 11 of the SPAKE2 message. The old signature no longer covers the content,
    // so the error is BadSignature and the message is not judged as such.
    altered_message[110] ^= 0x01;
    Bytes host_side_message = viewer_message_in(genuine);
    // Unlike the altered message above, this one is signed again in the table, so the wrong side
    // byte is what gets reported.
    host_side_message[0] = 0x42;

    struct Case {
        std::string name;
        std::string password;
        std::uint64_t host_id;
        Bytes viewer_hello;
        SessionError error;
    };
    const std::string password(kPassword);
    // The two host ID rows differ on purpose: kHostId + 1 is a well-formed ID that the signature
    // does not cover, while 42 is not a valid ID at all and gives Malformed. The last rows show
    // that the host's own settings are checked too, even when the hello is genuine.
    const std::vector<Case> cases = {
        {"type byte 2", password, kHostId, wrong_type, SessionError::Malformed},
        {"131 bytes", password, kHostId, Bytes(genuine.begin(), genuine.end() - 1),
         SessionError::Malformed},
        {"133 bytes", password, kHostId, cat({genuine, Bytes{0}}), SessionError::Malformed},
        {"flipped signature", password, kHostId, bad_signature, SessionError::BadSignature},
        {"altered SPAKE2 message", password, kHostId, altered_message, SessionError::BadSignature},
        {"signed for another host ID", password, kHostId + 1, genuine, SessionError::BadSignature},
        {"side byte 0x42", password, kHostId, signed_viewer_hello(host_side_message),
         SessionError::BadPassword},
        {"host password of 7 bytes", "1234567", kHostId, genuine, SessionError::BadPassword},
        {"invalid host ID", password, 42, genuine, SessionError::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto responded = respond_handshake(c.password, c.host_id, host_identity(), c.viewer_hello);
        ASSERT_FALSE(responded.has_value());
        EXPECT_EQ(responded.error(), c.error);
    }
}

}  // namespace
}  // namespace kestrum::protocol
