/*
 * Checks the wire form of a video fragment and the assembler that joins fragments into frames. The
 * record tests pin exact bytes, decode errors and what the encoder leaves unchecked. The assembler
 * tests push fragments one at a time and compare the status, the joined data and whether a frame
 * is still being collected. Input and expected output come from two helpers that share one byte
 * rule, and scripted pushes run on an assembler whose state carries over from push to push.
 */
#include "protocol/assemble.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::protocol {
namespace {

using Status = AssemblyStatus;

// Both data bytes keep only the low eight bits, so frame 500 is marked 0xF4. `joined` must narrow
// in the same way, or completed frames stop matching.
VideoFragment fragment(std::uint32_t frame_id, std::uint16_t index, std::uint16_t count,
                       bool key = false, std::uint32_t stamp = 0) {
    // Each fragment's data names its frame and index, so a joined frame shows its pieces.
    Bytes data = {static_cast<std::uint8_t>(frame_id), static_cast<std::uint8_t>(index)};
    return VideoFragment{frame_id, index, count, key, stamp, data};
}

Bytes joined(std::uint32_t frame_id, std::initializer_list<std::uint16_t> indexes) {
    Bytes out;
    for (std::uint16_t index : indexes) {
        out.push_back(static_cast<std::uint8_t>(frame_id));
        out.push_back(static_cast<std::uint8_t>(index));
    }
    return out;
}

TEST(VideoFragmentRecord, KnownEncoding) {
    // The header takes 15 bytes, all big-endian: frame number (4), index (2), count (2), key (1),
    // stamp (4) and data length (2). One data byte makes 16.
    const VideoFragment f{1, 0, 1, true, 0, {0xAB}};
    const Bytes record = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAB};
    EXPECT_EQ(encode_video_fragment(f), record);
    EXPECT_EQ(decode_video_fragment(record), f);

    const VideoFragment g{0xDEADBEEF, 0x0102, 0x0304, false, 0xCAFEF00D, Bytes(1024, 0x11)};
    auto encoded = encode_video_fragment(g);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size(), kVideoFragmentHeader + 1024);
    EXPECT_EQ(Bytes(encoded->begin(), encoded->begin() + 15),
              (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x00, 0xCA, 0xFE, 0xF0, 0x0D,
                     0x04, 0x00}));
    EXPECT_EQ(decode_video_fragment(*encoded), g);
}

TEST(VideoFragmentRecord, KeyFlagIsTrueOnlyForOne) {
    // Key bytes other than 0 and 1 are not an error. They read as not key, so a record with 2
    // there would encode again with 0.
    for (std::uint8_t key_byte : {0, 1, 2, 0xFF}) {
        SCOPED_TRACE(int{key_byte});
        const Bytes record = {0, 0, 0, 1, 0, 0, 0, 1, key_byte, 0, 0, 0, 0, 0, 1, 0xAB};
        auto decoded = decode_video_fragment(record);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->key, key_byte == 1);
    }
}

TEST(VideoFragmentRecord, DecodeErrors) {
    // The declared length and the real number of data bytes are separate arguments, so a case can
    // make them disagree.
    auto record = [](std::uint16_t index, std::uint16_t count, std::uint16_t length,
                     std::size_t data_bytes) {
        Bytes out = {0,
                     0,
                     0,
                     7,
                     static_cast<std::uint8_t>(index >> 8),
                     static_cast<std::uint8_t>(index),
                     static_cast<std::uint8_t>(count >> 8),
                     static_cast<std::uint8_t>(count),
                     1,
                     0,
                     0,
                     0,
                     0,
                     static_cast<std::uint8_t>(length >> 8),
                     static_cast<std::uint8_t>(length)};
        out.resize(out.size() + data_bytes, 0x22);
        return out;
    };
    Bytes header_cut_short = record(0, 1, 1, 1);
    header_cut_short.resize(14);
    struct Case {
        const char* name;
        Bytes record;
        WireError error;
    };
    // Cases that break a value rule carry all the bytes they declare, so Invalid cannot be
    // mistaken for input that ran out. A declared length of 10 with 9 bytes is Truncated; a length
    // of 1 with 2 bytes is Invalid, because one byte is left over.
    const Case cases[] = {
        {"data length 1025 with the bytes present", record(0, 1, 1025, 1025), WireError::Invalid},
        {"count 0", record(0, 0, 1, 1), WireError::Invalid},
        {"index equal to count", record(3, 3, 1, 1), WireError::Invalid},
        {"index above count", record(0xFFFF, 2, 1, 1), WireError::Invalid},
        {"empty data", record(0, 1, 0, 0), WireError::Invalid},
        {"data shorter than its length", record(0, 1, 10, 9), WireError::Truncated},
        {"header cut short", header_cut_short, WireError::Truncated},
        {"a byte after the data", record(0, 1, 1, 2), WireError::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_video_fragment(c.record), std::unexpected(c.error));
    }
}

TEST(VideoFragmentRecord, ReaderLeavesTheRestForTheEnclosingMessage) {
    Bytes message = {0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0xAB, 0x99};
    Reader reader(message);
    // Reading stops after the fragment's 16 bytes and leaves 0x99, whereas `decode_video_fragment`
    // refuses a leftover byte.
    ASSERT_TRUE(read_video_fragment(reader));
    EXPECT_EQ(reader.remaining(), 1u);
}

TEST(VideoFragmentRecord, EncodingChecksOnlyTheLength) {
    // The writer does not judge well-formedness; the assembler and decoders do.
    EXPECT_TRUE(encode_video_fragment(VideoFragment{1, 5, 2, false, 0, {}}));
    EXPECT_EQ(encode_video_fragment(VideoFragment{1, 0, 1, false, 0, Bytes(65536, 0)}),
              std::unexpected(WireError::Invalid));
}

struct Push {
    VideoFragment fragment;
    Status status;
    std::optional<Bytes> data = std::nullopt;  // the joined frame, with Complete
};

std::string describe(std::size_t step) {
    return "push " + std::to_string(step);
}

// Works on the caller's assembler, so a sequence can continue from state built up earlier. A
// failed ASSERT ends only this helper; the calling test still runs on.
void run_pushes(FrameAssembler& assembler, const std::vector<Push>& pushes) {
    for (std::size_t i = 0; i < pushes.size(); ++i) {
        SCOPED_TRACE(describe(i));
        auto outcome = assembler.push(pushes[i].fragment);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, pushes[i].status);
        if (pushes[i].status == Status::Complete) {
            ASSERT_TRUE(outcome->frame);
            // The right side is an optional, so a Complete step written without `data` fails here.
            EXPECT_EQ(outcome->frame->data, pushes[i].data);
        } else {
            EXPECT_FALSE(outcome->frame);
        }
    }
}

// One push can lose a frame and complete another, yet it returns a single status. The key flag
// then decides: a key frame is handed on as Complete, while a non-key frame is withheld and the
// push reports Dropped.
TEST(FrameAssembler, OutcomeSequences) {
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        bool collecting_after;
    };
    // The index `count - 1` settles a frame: it completes if all other pieces are held, and is
    // otherwise given up at once. With count 3, the order 1, 0, 2 completes but 0, 2 drops. A
    // fragment with another frame number, higher or lower, ends the frame in progress. That push
    // reports Dropped even though its own fragment is kept: 7/0, then 8/0 Dropped, then 8/1
    // Complete.
    const Case cases[] = {
        {"single fragment, not key",
         {{fragment(1, 0, 1), Status::Complete, joined(1, {0})}},
         false},
        {"single fragment, key",
         {{fragment(1, 0, 1, true), Status::Complete, joined(1, {0})}},
         false},
        {"in order",
         {{fragment(4, 0, 3), Status::Pending},
          {fragment(4, 1, 3), Status::Pending},
          {fragment(4, 2, 3), Status::Complete, joined(4, {0, 1, 2})}},
         false},
        {"out of order, last piece not first to show the gap",
         {{fragment(4, 1, 3), Status::Pending},
          {fragment(4, 0, 3), Status::Pending},
          {fragment(4, 2, 3), Status::Complete, joined(4, {0, 1, 2})}},
         false},
        {"last index first gives the frame up, then a new collection starts",
         {{fragment(4, 2, 3), Status::Dropped},
          {fragment(4, 0, 3), Status::Pending},
          {fragment(4, 1, 3), Status::Pending}},
         true},
        {"last index arriving with a piece missing",
         {{fragment(4, 0, 3), Status::Pending}, {fragment(4, 2, 3), Status::Dropped}},
         false},
        {"duplicate is ignored",
         {{fragment(4, 0, 2), Status::Pending},
          {VideoFragment{4, 0, 2, false, 0, {0xEE}}, Status::Pending},
          {fragment(4, 1, 2), Status::Complete, joined(4, {0, 1})}},
         false},
        {"a newer frame ends the one in progress",
         {{fragment(7, 0, 3), Status::Pending},
          {fragment(8, 0, 2), Status::Dropped},
          {fragment(8, 1, 2), Status::Complete, joined(8, {0, 1})}},
         false},
        {"an older frame ends the one in progress too",
         {{fragment(8, 0, 3), Status::Pending},
          {fragment(7, 0, 2), Status::Dropped},
          {fragment(7, 1, 2), Status::Complete, joined(7, {0, 1})}},
         false},
        {"a non-key frame completed by the push that lost another is dropped",
         {{fragment(7, 0, 3), Status::Pending}, {fragment(8, 0, 1, false), Status::Dropped}},
         false},
        {"a key frame completed by that push is handed on",
         {{fragment(7, 0, 3), Status::Pending},
          {fragment(8, 0, 1, true), Status::Complete, joined(8, {0})}},
         false},
        {"another frame's last index alone",
         {{fragment(7, 0, 3), Status::Pending}, {fragment(8, 1, 2), Status::Dropped}},
         false},
        {"count changes within a frame",
         {{fragment(5, 0, 3), Status::Pending}, {fragment(5, 1, 4), Status::Dropped}},
         false},
        {"frame numbers need not grow",
         {{fragment(9, 0, 1), Status::Complete, joined(9, {0})},
          {fragment(3, 0, 1), Status::Complete, joined(3, {0})},
          {fragment(3, 0, 1), Status::Complete, joined(3, {0})}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases need their own assembler, because the previous frame number influences later
        // results.
        FrameAssembler assembler;
        run_pushes(assembler, c.pushes);
        EXPECT_EQ(assembler.collecting(), c.collecting_after);
    }
}

TEST(FrameAssembler, FrameTakesStampAndKeyFromItsFirstArrivedFragment) {
    FrameAssembler assembler;
    // Index 1 arrives first, and the later pieces disagree with its key and stamp. Its values win,
    // so arrival order matters here and not index order.
    ASSERT_TRUE(assembler.push(fragment(12, 1, 3, true, 111)));
    ASSERT_TRUE(assembler.push(fragment(12, 0, 3, false, 222)));
    auto outcome = assembler.push(fragment(12, 2, 3, false, 333));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->status, Status::Complete);
    EXPECT_EQ(outcome->frame->frame_id, 12u);
    EXPECT_EQ(outcome->frame->stamp, 111u);
    EXPECT_TRUE(outcome->frame->key);
}

TEST(FrameAssembler, MalformedFragmentsLeaveTheFrameInProgressAlone) {
    // In order: count 0, index equal to count, index far above it, no data, and data one byte over
    // 1024. The last entry names frame 99, which would end frame 4 if the frame number were acted
    // on before the fragment was checked.
    const VideoFragment malformed[] = {
        {4, 0, 0, false, 0, {1}},
        {4, 3, 3, false, 0, {1}},
        {4, 0xFFFF, 3, false, 0, {1}},
        {4, 1, 3, false, 0, {}},
        {4, 1, 3, false, 0, Bytes(1025, 1)},
        {99, 1, 3, true, 0, {}},
    };
    FrameAssembler assembler;
    ASSERT_TRUE(assembler.push(fragment(4, 0, 3)));
    for (std::size_t i = 0; i < std::size(malformed); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(assembler.push(malformed[i]), std::unexpected(WireError::Invalid));
        EXPECT_TRUE(assembler.collecting());
    }
    // Completing now needs index 0 still held and index 1 not marked as received by the refused
    // fragments that used it.
    run_pushes(assembler, {{fragment(4, 1, 3), Status::Pending},
                           {fragment(4, 2, 3), Status::Complete, joined(4, {0, 1, 2})}});
}

TEST(FrameAssembler, LargestFrameJoinsInIndexOrder) {
    constexpr std::uint16_t kCount = 65535;
    FrameAssembler assembler;
    // Every piece but the last in reverse order, then the last: nothing is missing when it
    // arrives, so the frame completes.
    for (std::uint32_t i = kCount - 1; i-- > 0;) {
        Bytes data(1024, static_cast<std::uint8_t>(i));
        auto outcome = assembler.push(
            VideoFragment{1, static_cast<std::uint16_t>(i), kCount, true, 0, std::move(data)});
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->status, Status::Pending);
    }
    auto outcome = assembler.push(VideoFragment{1, kCount - 1, kCount, true, 0, {0xEE}});
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->status, Status::Complete);
    const Bytes& data = outcome->frame->data;
    // 65534 full pieces and one single byte make 67,106,817 bytes, so a short last piece is not
    // padded.
    ASSERT_EQ(data.size(), (kCount - 1) * std::size_t{1024} + 1);
    // Steps of 997 shift the expected low byte by 229 each time, so neighbouring samples differ.
    // Looking at the first and last byte of a piece catches a shift either way.
    for (std::size_t i = 0; i + 1 < kCount; i += 997) {
        ASSERT_EQ(data[i * 1024], static_cast<std::uint8_t>(i)) << i;
        ASSERT_EQ(data[i * 1024 + 1023], static_cast<std::uint8_t>(i)) << i;
    }
    EXPECT_EQ(data.back(), 0xEE);
    EXPECT_FALSE(assembler.collecting());
}

TEST(FrameAssembler, HostileStreamHoldsAtMostOneFrame) {
    // Huge counts from ever-changing frames: each one replaces the last, and the assembler
    // keeps working afterwards.
    FrameAssembler assembler;
    // The index stays below 100 with a count of 65535, so no frame here can complete. Frame 199 is
    // still in progress after the loop, which is why the first push of frame 500 reports Dropped.
    for (std::uint32_t frame = 0; frame < 200; ++frame) {
        auto outcome =
            assembler.push(fragment(frame, static_cast<std::uint16_t>(frame % 100), 65535));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, frame == 0 ? Status::Pending : Status::Dropped);
    }
    run_pushes(assembler, {{fragment(500, 0, 2), Status::Dropped},
                           {fragment(500, 1, 2), Status::Complete, joined(500, {0, 1})}});
}

}  // namespace
}  // namespace kestrum::protocol

namespace kestrum::protocol {
namespace {

// The jump from 1 to 4 withholds a non-key frame but lets a key frame through. Frame 5 completes
// in both cases, so the assembler counts on from frame 4 even when it withheld it. Going backwards
// is not such a gap: OutcomeSequences completes frame 3 right after frame 9.
TEST(FrameAssembler, AWholeFrameMissingBetweenTwoIsALoss) {
    // Frames 2 and 3 never arrive at all: nothing was held, yet frame 4 cannot decode.
    struct Case {
        bool key;
        AssemblyStatus expected;
    };
    for (const Case c :
         {Case{false, AssemblyStatus::Dropped}, Case{true, AssemblyStatus::Complete}}) {
        FrameAssembler assembler;
        EXPECT_EQ(assembler.push(VideoFragment{1, 0, 1, true, 0, {1}})->status,
                  AssemblyStatus::Complete);
        EXPECT_EQ(assembler.push(VideoFragment{4, 0, 1, c.key, 0, {4}})->status, c.expected);
        // The next frame in turn is no loss.
        EXPECT_EQ(assembler.push(VideoFragment{5, 0, 1, false, 0, {5}})->status,
                  AssemblyStatus::Complete);
    }
}

}  // namespace
}  // namespace kestrum::protocol
