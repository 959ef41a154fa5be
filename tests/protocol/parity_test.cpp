#include "protocol/parity.hpp"

#include <gtest/gtest.h>

#include <random>

#include "protocol/session.hpp"

namespace kestrum::protocol {
namespace {

using Status = AssemblyStatus;

crypto::AeadKey video_key() {
    crypto::AeadKey key;
    key.fill(0x22);
    return key;
}

// A frame of `count` fragments with data of varying sizes (the last one short, as the host cuts
// frames), and its joined bytes.
std::vector<VideoFragment> frame(std::uint32_t frame_id, std::uint16_t count, bool key = false) {
    std::mt19937 random(frame_id * 7919u + count);
    std::vector<VideoFragment> out;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t size = i + 1 == count ? 1 + random() % 700 : kMaxFragmentData;
        Bytes data(size);
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(random());
        }
        out.push_back(VideoFragment{frame_id, i, count, key, 1000 + frame_id, std::move(data)});
    }
    return out;
}

Bytes joined(const std::vector<VideoFragment>& fragments) {
    Bytes out;
    for (const auto& f : fragments) {
        out.insert(out.end(), f.data.begin(), f.data.end());
    }
    return out;
}

TEST(ParityRecord, SealsUnderItsOwnNoncesAndOpensOnce) {
    const VideoSender sender{video_key()};
    const auto fragments = frame(5, 3);
    const auto parity = make_parity(fragments, {.percent = 50, .minimum = 1});
    ASSERT_EQ(parity.size(), 2u);

    auto record = seal_parity(sender, parity[1]);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)[0], kParityRecordKind);
    EXPECT_LE(record->size(), kMaxParityRecord);
    EXPECT_NE(parity_nonce(5, 1), video_nonce(5, 1));
    EXPECT_EQ(parity_nonce(5, 1)[0], kParityNonce);

    ParityReceiver receiver(video_key());
    EXPECT_EQ(open_parity(receiver, *record), parity[1]);
    EXPECT_EQ(open_parity(receiver, *record).error(), SessionError::Replay);

    // The video opener refuses it, and a video datagram is no parity.
    VideoReceiver video(video_key());
    EXPECT_EQ(open_video(video, *record).error(), SessionError::Malformed);
    auto video_record = seal_video(sender, fragments[0]);
    ParityReceiver other(video_key());
    EXPECT_EQ(open_parity(other, *video_record).error(), SessionError::Malformed);

    // Header bytes are bound through the nonce.
    auto moved = *record;
    moved[6] ^= 1;
    EXPECT_EQ(open_parity(other, moved).error(), SessionError::Crypto);
}

TEST(ParityRecord, StaleParityIsRefused) {
    const VideoSender sender{video_key()};
    ParityReceiver receiver(video_key());
    auto newest = make_parity(frame(20, 2), {.percent = 50, .minimum = 1});
    ASSERT_TRUE(open_parity(receiver, *seal_parity(sender, newest[0])));
    auto stale = make_parity(frame(11, 2), {.percent = 50, .minimum = 1});
    EXPECT_EQ(open_parity(receiver, *seal_parity(sender, stale[0])).error(), SessionError::Replay);
    auto inside = make_parity(frame(12, 2), {.percent = 50, .minimum = 1});
    EXPECT_TRUE(open_parity(receiver, *seal_parity(sender, inside[0])));
}

TEST(ParityRecord, BodiesThatAreNotWellFormedAreInvalid) {
    const auto good = make_parity(frame(3, 4), {.percent = 50, .minimum = 1})[0];
    ASSERT_TRUE(good.well_formed());
    std::vector<ParityFragment> bad(6, good);
    bad[0].count = 0;
    bad[1].span = 0;
    bad[2].first = 3;  // first + span past the frame
    bad[3].row = 252;  // span + row reaches 256
    bad[4].shard.resize(2);
    bad[5].shard.resize(kMaxShardSize + 1);
    for (const auto& parity : bad) {
        EXPECT_FALSE(parity.well_formed());
        EXPECT_EQ(decode_parity_body(encode_parity_body(parity), 3, 0).error(), WireError::Invalid);
        EXPECT_EQ(seal_parity(VideoSender{video_key()}, parity).error(), SessionError::Malformed);
    }
    auto body = encode_parity_body(good);
    EXPECT_EQ(decode_parity_body(body, 3, 0), good);
    body.push_back(0);
    EXPECT_FALSE(decode_parity_body(body, 3, 0));
}

TEST(MakeParity, RowsPerBlockFollowTheShare) {
    struct Case {
        std::uint16_t count;
        ParityShare share;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {10, {0, 4}, 0},                          // off
        {10, {10, 0}, 1},                         // rounded up
        {10, {10, 3}, 3},                         // the minimum
        {31, {20, 1}, 7},    {400, {10, 1}, 40},  // two blocks of 200, 20 each
        {201, {10, 1}, 21},                       // two blocks of 100 and 101: 10 and 11
        {200, {100, 1}, 55},                      // capped by the code
    };
    for (const Case& c : cases) {
        const auto parity = make_parity(frame(1, c.count), c.share);
        EXPECT_EQ(parity.size(), c.expected) << c.count << " fragments";
        for (std::size_t i = 0; i < parity.size(); ++i) {
            EXPECT_EQ(parity[i].index, i);
            EXPECT_TRUE(parity[i].well_formed());
        }
    }
}

// Feeds fragments and parity as the host sends them (parity after the frame's fragments),
// losing the datagrams named, and returns every outcome.
struct Delivery {
    std::vector<Status> statuses;
    std::vector<Bytes> frames;
};

Delivery deliver(FrameAssembler& assembler, const std::vector<VideoFragment>& fragments,
                 const std::vector<ParityFragment>& parity, const std::vector<std::size_t>& lost,
                 const std::vector<std::size_t>& lost_parity = {}) {
    Delivery out;
    auto record = [&](std::expected<AssemblyOutcome, WireError> outcome) {
        ASSERT_TRUE(outcome);
        out.statuses.push_back(outcome->status);
        if (outcome->frame) {
            out.frames.push_back(outcome->frame->data);
        }
    };
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        if (std::find(lost.begin(), lost.end(), i) == lost.end()) {
            record(assembler.push(fragments[i]));
        }
    }
    for (std::size_t i = 0; i < parity.size(); ++i) {
        if (std::find(lost_parity.begin(), lost_parity.end(), i) == lost_parity.end()) {
            record(assembler.push_parity(parity[i]));
        }
    }
    return out;
}

TEST(RepairingAssembler, RebuildsLostFragmentsWhereverTheyWere) {
    struct Case {
        std::uint16_t count;
        unsigned percent;
        std::vector<std::size_t> lost;
        std::vector<std::size_t> lost_parity;
    };
    const std::vector<Case> cases = {
        {1, 100, {0}, {}},  // the only fragment
        {8, 25, {7}, {}},   // the last one, which would end the frame without parity
        {8, 25, {0, 7}, {}},    {8, 50, {1, 2, 3}, {0}},  // a parity datagram lost as well
        {30, 10, {4, 29}, {1}}, {450, 5, {0, 199, 300, 449}, {3}},  // several blocks
    };
    for (const Case& c : cases) {
        FrameAssembler assembler;
        // A first frame whole, so that the host is known to send parity.
        const auto warm = frame(1, 2);
        deliver(assembler, warm, make_parity(warm, {.percent = 50, .minimum = 1}), {});

        const auto fragments = frame(2, c.count, true);
        const auto parity = make_parity(fragments, {.percent = c.percent, .minimum = 1});
        const auto got = deliver(assembler, fragments, parity, c.lost, c.lost_parity);
        ASSERT_EQ(got.frames.size(), 1u) << c.count << " fragments";
        EXPECT_EQ(got.frames[0], joined(fragments));
        EXPECT_EQ(std::count(got.statuses.begin(), got.statuses.end(), Status::Dropped), 0);
        EXPECT_EQ(assembler.repaired_fragments(), c.lost.size());
        EXPECT_FALSE(assembler.collecting());
    }
}

TEST(RepairingAssembler, TooMuchLossIsDroppedWhenTheNextFrameBegins) {
    FrameAssembler assembler;
    const auto warm = frame(1, 2);
    deliver(assembler, warm, make_parity(warm, {.percent = 50, .minimum = 1}), {});
    const auto first = frame(2, 10);
    const auto parity = make_parity(first, {.percent = 10, .minimum = 1});
    auto got = deliver(assembler, first, parity, {2, 3});
    // The last fragment arrived with pieces missing, but parity may still come: held.
    EXPECT_TRUE(std::all_of(got.statuses.begin(), got.statuses.end(),
                            [](Status s) { return s == Status::Pending; }));
    EXPECT_TRUE(assembler.collecting());

    const auto next = frame(3, 2);
    EXPECT_EQ(assembler.push(next[0])->status, Status::Dropped);
    EXPECT_EQ(assembler.push(next[1])->status, Status::Complete);
}

TEST(RepairingAssembler, LateParityOfAFinishedFrameStartsNothing) {
    FrameAssembler assembler;
    const auto first = frame(1, 3);
    const auto parity = make_parity(first, {.percent = 100, .minimum = 1});
    // Until parity has been seen, every parity datagram matters: the first one tells the
    // assembler that the host sends parity at all.
    EXPECT_TRUE(assembler.wants_parity(0));
    auto got = deliver(assembler, first, parity, {});
    EXPECT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.statuses.back(), Status::Pending);  // parity after the frame was whole
    EXPECT_FALSE(assembler.collecting());
    // Parity of frames handed on need not be opened any more; the next frame's still does.
    EXPECT_FALSE(assembler.wants_parity(1));
    EXPECT_FALSE(assembler.wants_parity(0));
    EXPECT_TRUE(assembler.wants_parity(2));
    // So the next frame is not reported as following a loss.
    const auto next = frame(2, 1);
    EXPECT_EQ(assembler.push(next[0])->status, Status::Complete);
    EXPECT_EQ(assembler.repaired_fragments(), 0u);
}

TEST(RepairingAssembler, ParityAloneCanCarryAWholeFrame) {
    FrameAssembler assembler;
    const auto lost_frame = frame(4, 2, true);
    const auto got = deliver(assembler, lost_frame,
                             make_parity(lost_frame, {.percent = 100, .minimum = 1}), {0, 1});
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], joined(lost_frame));

    // Parity that overtook the frame's own fragments: the frame is handed on once.
    FrameAssembler reordered;
    const auto warm = frame(1, 1);
    deliver(reordered, warm, make_parity(warm, {.percent = 100, .minimum = 1}), {});
    const auto early = frame(2, 2, true);
    for (const auto& parity : make_parity(early, {.percent = 100, .minimum = 1})) {
        reordered.push_parity(parity);
    }
    EXPECT_EQ(reordered.repaired_fragments(), 2u);
    EXPECT_EQ(reordered.push(early[0])->status, Status::Pending);
    EXPECT_EQ(reordered.push(early[1])->status, Status::Pending);
    EXPECT_FALSE(reordered.collecting());
}

TEST(RepairingAssembler, WithoutParityTheFrameEndsAtItsLastFragment) {
    // A host that sends no parity sees the assembler it always saw.
    FrameAssembler assembler;
    const auto fragments = frame(1, 3);
    EXPECT_EQ(assembler.push(fragments[0])->status, Status::Pending);
    EXPECT_EQ(assembler.push(fragments[2])->status, Status::Dropped);
    EXPECT_FALSE(assembler.collecting());
}

TEST(RepairingAssembler, InconsistentParityIsRefusedOrIgnored) {
    FrameAssembler assembler;
    const auto fragments = frame(1, 4);
    auto parity = make_parity(fragments, {.percent = 50, .minimum = 1});
    ParityFragment broken = parity[0];
    broken.span = 0;
    EXPECT_FALSE(assembler.push_parity(broken));

    EXPECT_EQ(assembler.push(fragments[0])->status, Status::Pending);
    EXPECT_EQ(assembler.push(fragments[1])->status, Status::Pending);
    // Parity claiming another fragment count ends the frame as lost.
    ParityFragment other_count = parity[0];
    other_count.count = 5;
    other_count.span = 5;
    EXPECT_EQ(assembler.push_parity(other_count)->status, Status::Dropped);
    EXPECT_FALSE(assembler.collecting());

    // A shard too small for the fragments it claims to cover rebuilds nothing.
    FrameAssembler second;
    const auto more = frame(2, 3);
    auto small = make_parity(more, {.percent = 100, .minimum = 1});
    for (auto& p : small) {
        p.shard.resize(3);
    }
    deliver(second, more, small, {1});
    EXPECT_EQ(second.repaired_fragments(), 0u);
}

}  // namespace
}  // namespace kestrum::protocol
