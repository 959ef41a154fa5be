// Frames rebuilt from parity, and parity bodies from the wire.
//
// Input: a header byte, then either (bit 0 clear) a frame to protect and damage: fragment
// count (1 + a byte, up to 256, so that frames span two blocks), parity percent (1 + a byte
// modulo 100), the last fragment's data length (1 + a byte modulo 255, others full), then one
// byte per datagram saying whether it is lost (bit 0) and, for parity, whether it arrives
// before the frame's own fragments (bit 1); or (bit 0 set) a frame number, a parity index and
// the rest as a parity body to decode. Every frame the assembler hands on must be the frame
// that was sent; when no more datagrams are lost per block than it has rows, it must be handed
// on.

#include "fuzz.hpp"
#include "protocol/parity.hpp"

namespace kestrum::fuzz {

using namespace kestrum::protocol;

std::vector<Input> seeds() {
    return {
        {0, 9, 20, 50, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 255, 10, 3, 1, 0, 1, 0, 0, 0, 1, 2, 3, 1, 1},
        {0, 0, 99, 0, 1, 0, 0},
        {1, 0, 0, 0, 7, 0, 1, 0, 4, 0, 0, 0, 2, 1, 0, 0, 0, 9, 0, 3, 1, 2, 3},
    };
}

namespace {

void decode_body(Source& source) {
    const std::uint32_t frame_id = source.u32();
    const std::uint16_t index = source.u16();
    const auto rest = source.rest();
    if (auto parity = decode_parity_body(rest, frame_id, index)) {
        check(parity->well_formed(), "a decoded parity body is well formed");
        auto back = decode_parity_body(encode_parity_body(*parity), frame_id, index);
        check(back && *back == *parity, "a parity body survives a round trip");
        FrameAssembler assembler;
        check(assembler.push_parity(*parity).has_value(), "well-formed parity is taken");
    }
}

void damage_frame(Source& source) {
    const std::uint16_t count = static_cast<std::uint16_t>(1 + source.u8());
    const unsigned percent = 1 + source.u8() % 100;
    const std::size_t last_size = 1 + source.u8() % 255;

    std::vector<VideoFragment> fragments;
    Bytes sent;
    for (std::uint16_t i = 0; i < count; ++i) {
        Bytes data(i + 1 == count ? last_size : kMaxFragmentData);
        for (std::size_t k = 0; k < data.size(); ++k) {
            data[k] = static_cast<std::uint8_t>(i * 13 + k * 7);
        }
        sent.insert(sent.end(), data.begin(), data.end());
        fragments.push_back({5, i, count, false, 77, std::move(data)});
    }
    const auto parity = make_parity(fragments, {.percent = percent, .minimum = 1});

    std::vector<bool> fragment_lost(fragments.size());
    std::vector<bool> parity_lost(parity.size());
    std::vector<bool> parity_early(parity.size());
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        fragment_lost[i] = source.u8() & 1;
    }
    for (std::size_t i = 0; i < parity.size(); ++i) {
        const std::uint8_t flags = source.u8();
        parity_lost[i] = flags & 1;
        parity_early[i] = flags & 2;
    }

    FrameAssembler assembler;
    // A whole frame first, so that the assembler knows parity is coming.
    check(assembler.push_parity(make_parity(std::vector<VideoFragment>{{4, 0, 1, false, 1, {1}}},
                                            {.percent = 100, .minimum = 1})[0])
              .has_value(),
          "parity of a one-fragment frame is taken");
    std::size_t handed_on = 0;
    auto take = [&](std::expected<AssemblyOutcome, WireError> outcome) {
        check(outcome.has_value(), "the host's own datagrams are well formed");
        if (outcome->status == AssemblyStatus::Complete) {
            check(outcome->frame->frame_id == 5 && outcome->frame->data == sent,
                  "a frame handed on is the frame that was sent");
            ++handed_on;
        }
    };
    for (std::size_t i = 0; i < parity.size(); ++i) {
        if (!parity_lost[i] && parity_early[i]) {
            take(assembler.push_parity(parity[i]));
        }
    }
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        if (!fragment_lost[i]) {
            take(assembler.push(fragments[i]));
        }
    }
    for (std::size_t i = 0; i < parity.size(); ++i) {
        if (!parity_lost[i] && !parity_early[i]) {
            take(assembler.push_parity(parity[i]));
        }
    }

    // Whether every block kept enough: lost fragments at most the rows that arrived.
    bool recoverable = true;
    for (std::size_t i = 0; i < parity.size();) {
        const ParityFragment& lead = parity[i];
        std::size_t rows = 0;
        for (; i < parity.size() && parity[i].first == lead.first; ++i) {
            rows += parity_lost[i] ? 0 : 1;
        }
        std::size_t lost = 0;
        for (std::size_t j = lead.first; j < std::size_t{lead.first} + lead.span; ++j) {
            lost += fragment_lost[j] ? 1 : 0;
        }
        recoverable = recoverable && lost <= rows;
    }
    check(handed_on <= 1, "a frame is handed on once");
    check(!recoverable || handed_on == 1, "a frame that parity can rebuild is handed on");
}

}  // namespace

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrum::fuzz::Source source(data, size);
    if (source.u8() & 1) {
        kestrum::fuzz::decode_body(source);
    } else {
        kestrum::fuzz::damage_frame(source);
    }
    return 0;
}
