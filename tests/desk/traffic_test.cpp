/*
 * Runs the viewer's media and control paths against the host's half of an in-memory handshake. For
 * media, the host's sender seals fragments, and receive_media opens them with the viewer's keys
 * and hands them to a FrameAssembler that lives through the whole test. For control, messages are
 * sealed with the viewer's channel, written over a real stream to a FakeRelay, and the payloads it
 * recorded are opened with the host's channel. Both ends keep state between calls, so the order of
 * sealing, sending and opening matters.
 */
#include <gtest/gtest.h>

#include "desk/session_client.hpp"
#include "support/fake_relay.hpp"
#include "support/run.hpp"
#include "support/session_pair.hpp"

namespace kestrum::desk {
namespace {

using namespace protocol;

constexpr std::uint64_t kHostId = 2718281828;
const std::string kPassword = "media path test";

using testing::SessionPair;

SessionPair make_pair() {
    return testing::handshake_in_memory(kPassword, kHostId);
}

// Each fragment carries 100 bytes of one fill value, so the joined data shows both the length and
// the order of the parts. Only index 0 is marked as key.
VideoFragment fragment(std::uint32_t frame_id, std::uint16_t index, std::uint16_t count,
                       std::uint8_t fill) {
    return VideoFragment{frame_id, index, count, index == 0, 90000, Bytes(100, fill)};
}

// Throws where a test body would use ASSERT, because gtest's fatal assertions work only in
// functions returning void.
Bytes sealed(const SessionPair& pair, const VideoFragment& f) {
    auto datagram = seal_video(pair.host.video_sender, f);
    if (!datagram) {
        throw std::runtime_error("seal_video failed");
    }
    return *datagram;
}

TEST(ReceiveMedia, ThreeFragmentsCompleteTheFrame) {
    auto pair = make_pair();
    FrameAssembler assembler;
    const AssemblyStatus expected[] = {AssemblyStatus::Pending, AssemblyStatus::Pending,
                                       AssemblyStatus::Complete};
    std::optional<AssembledFrame> frame;
    // Index i is filled with i + 1, and frame is overwritten on each pass, so after the loop it
    // holds what the last fragment produced.
    for (std::uint16_t i = 0; i < 3; ++i) {
        const auto outcome = receive_media(assembler, pair.viewer.video,
                                           sealed(pair, fragment(1, i, 3, std::uint8_t(i + 1))));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, expected[i]);
        frame = outcome->frame;
    }
    ASSERT_TRUE(frame);
    Bytes joined;
    for (std::uint8_t fill = 1; fill <= 3; ++fill) {
        joined.insert(joined.end(), 100, fill);
    }
    EXPECT_EQ(frame->data, joined);
    EXPECT_EQ(frame->frame_id, 1u);
    EXPECT_TRUE(frame->key);
}

TEST(ReceiveMedia, BadDatagramCostsOnlyItself) {
    auto pair = make_pair();
    FrameAssembler assembler;
    // Both are sealed up front: first is delivered before the bad datagrams so that its second
    // delivery is a repeat, while second is held back until after them.
    const Bytes first = sealed(pair, fragment(5, 0, 3, 1));
    const Bytes second = sealed(pair, fragment(5, 1, 3, 2));
    Bytes tampered = second;
    // Flips one bit and keeps the length, so the size alone cannot give the change away.
    tampered.back() ^= 0x80;

    ASSERT_EQ(receive_media(assembler, pair.viewer.video, first)->status, AssemblyStatus::Pending);
    const struct {
        const char* label;
        Bytes datagram;
    } bad[] = {
        {"tampered", tampered},
        {"repeated", first},
        {"truncated", Bytes(first.begin(), first.begin() + 10)},
        {"empty", {}},
        {"another session's key", sealed(make_pair(), fragment(5, 2, 3, 3))},
    };
    // A rejected datagram must come back as an error, not as a Pending status, and must leave the
    // assembler as it was.
    for (const auto& b : bad) {
        const auto outcome = receive_media(assembler, pair.viewer.video, b.datagram);
        ASSERT_FALSE(outcome) << b.label;
        EXPECT_EQ(outcome.error().kind(), DeskErrorKind::SessionLayer) << b.label;
    }
    // The genuine datagram still opens after its tampered copy was refused. Fragments 0 and 1 of 3
    // are now held, so the frame stays Pending until index 2 arrives.
    EXPECT_EQ(receive_media(assembler, pair.viewer.video, second)->status, AssemblyStatus::Pending);
    const auto last =
        receive_media(assembler, pair.viewer.video, sealed(pair, fragment(5, 2, 3, 3)));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, AssemblyStatus::Complete);
}

// Frame 1 has one of its two fragments when frame 2 begins. The loss is reported by the call that
// brings the new frame's fragment.
TEST(ReceiveMedia, NewFrameOverAnIncompleteOneIsDropped) {
    auto pair = make_pair();
    FrameAssembler assembler;
    ASSERT_EQ(
        receive_media(assembler, pair.viewer.video, sealed(pair, fragment(1, 0, 2, 1)))->status,
        AssemblyStatus::Pending);
    const auto outcome =
        receive_media(assembler, pair.viewer.video, sealed(pair, fragment(2, 0, 2, 1)));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, AssemblyStatus::Dropped);
}

// --- control messages to the host ---

TEST(SendSessionMessage, HostOpensEachMessageInOrder) {
    auto pair = make_pair();
    asio::io_context io;
    testing::FakeRelay relay(io, {});
    {
        auto stream = testing::run(io, link::open_plain_stream(relay.tcp_endpoint()));
        ASSERT_TRUE(stream);
        auto [reader, writer] = link::split_relay_stream(std::move(*stream));
        const ControlMessage messages[] = {Ping{1234}, Pointer{100, 200, 1, -3}, Key{0x1E, 0},
                                           FrameLost{}, Bye{}};
        for (const auto& message : messages) {
            EXPECT_TRUE(
                testing::run(io, send_session_message(writer, pair.viewer.control, message)));
        }
    }
    // The reader and writer went out of scope with the block above, so the relay is waited for
    // with the viewer's side gone.
    testing::run_until(io, [&] { return relay.finished(); });
    // Fatal, since the loop below indexes five records.
    ASSERT_EQ(relay.received().size(), 5u);
    const ControlMessage expected[] = {Ping{1234}, Pointer{100, 200, 1, -3}, Key{0x1E, 0},
                                       FrameLost{}, Bye{}};
    for (std::size_t i = 0; i < 5; ++i) {
        // Opened in the order received, on the one host channel; std::get throws if the relay
        // recorded anything other than Data.
        const auto opened =
            open_control(pair.host.control, std::get<Data>(relay.received()[i]).payload);
        ASSERT_TRUE(opened) << i;
        EXPECT_EQ(*opened, expected[i]);
    }
}

TEST(SendSessionMessage, UnsealableMessageSendsNothing) {
    auto pair = make_pair();
    asio::io_context io;
    testing::FakeRelay relay(io, {});
    {
        auto stream = testing::run(io, link::open_plain_stream(relay.tcp_endpoint()));
        ASSERT_TRUE(stream);
        auto [reader, writer] = link::split_relay_stream(std::move(*stream));
        // A 2x2 shape takes 4 bytes a pixel, 2 * 2 * 4 = 16, and gets 3, so it fails at sealing,
        // before the stream is touched.
        const ControlMessage broken_shape = CursorShape{2, 2, 0, 0, Bytes(3, 0)};  // needs 16
        const auto sent =
            testing::run(io, send_session_message(writer, pair.viewer.control, broken_shape));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind(), DeskErrorKind::SessionLayer);
        // The channel's sequence did not move: the next message still opens on the host.
        EXPECT_TRUE(testing::run(io, send_session_message(writer, pair.viewer.control, Bye{})));
    }
    testing::run_until(io, [&] { return relay.finished(); });
    // Two sends were tried and one record arrived, so the refused message left no bytes behind.
    ASSERT_EQ(relay.received().size(), 1u);
    const auto opened =
        open_control(pair.host.control, std::get<Data>(relay.received()[0]).payload);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, ControlMessage(Bye{}));
}

TEST(SendSessionMessage, BrokenStreamIsLink) {
    auto pair = make_pair();
    asio::io_context io;
    testing::FakeRelay relay(io, {});
    auto stream = testing::run(io, link::open_plain_stream(relay.tcp_endpoint()));
    ASSERT_TRUE(stream);
    auto [reader, writer] = link::split_relay_stream(std::move(*stream));
    // Closed before the send: Bye itself can be sealed, so the failure comes from the write and is
    // reported as Link, not SessionLayer.
    writer.close();
    const auto sent = testing::run(io, send_session_message(writer, pair.viewer.control, Bye{}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), DeskErrorKind::Link);
    EXPECT_EQ(sent.error().link_error().kind, link::LinkErrorKind::Io);
}

}  // namespace
}  // namespace kestrum::desk
