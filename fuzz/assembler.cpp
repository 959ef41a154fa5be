// FrameAssembler fed a series of fragments from the input, checking every completed frame.
//
// Input: a series of fragments, each four bytes: frame number, index, count (each taken
// modulo 24 so that frames do complete) and a byte giving the key flag (bit 0) and the data
// length (1 + bits 1-3; 0xfe and 0xff give the out-of-range lengths 0 and 1025). Fragment
// data is filled with a value derived from frame and index, so a completed frame shows which
// fragment landed where. An operation byte of 0x80 or above instead takes a 16-bit length
// and that many bytes as an encoded fragment record.

#include "fuzz.hpp"
#include "protocol/assemble.hpp"

namespace kestrum::fuzz {

using namespace kestrum::protocol;

namespace {

std::uint8_t fill_value(std::uint32_t frame_id, std::uint16_t index) {
    return static_cast<std::uint8_t>(frame_id * 31 + index * 7);
}

// The data must be, in order, one run per index of that index's fill value.
void check_frame(const AssembledFrame& frame, std::uint16_t count) {
    std::size_t at = 0;
    for (std::uint16_t index = 0; index < count; ++index) {
        const std::uint8_t value = fill_value(frame.frame_id, index);
        const std::size_t start = at;
        while (at < frame.data.size() && frame.data[at] == value) {
            ++at;
        }
        check(at > start, "every fragment of a completed frame is there, in index order");
    }
    check(at == frame.data.size(), "a completed frame holds nothing else");
}

}  // namespace

std::vector<Input> seeds() {
    return {
        // A three-fragment frame in order, then out of order, then a single-fragment key frame.
        Input{1, 0, 3, 4, 1, 1, 3, 4, 1, 2, 3, 4, 2, 2, 3, 6, 2, 0, 3, 6, 2, 1, 3, 6, 3, 0, 1, 1},
        // A gap, a changed count, a repeat and bad lengths.
        Input{4, 0,    2, 2, 4, 1, 2, 2, 5, 0, 3, 2, 5, 1,    2, 2, 6, 0,
              2, 0xfe, 6, 0, 2, 2, 6, 0, 2, 2, 6, 1, 2, 0xff, 6, 1, 2, 8},
        // Interleaved frames.
        Input{7, 0, 2, 2, 8, 0, 2, 2, 7, 1, 2, 2, 8, 1, 2, 2},
    };
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using namespace kestrum::fuzz;
    FrameAssembler assembler;
    Source source(data, size);
    bool any_record = false;  // once records are mixed in, frame contents are not predicted
    while (!source.empty()) {
        const std::uint8_t first = source.u8();
        VideoFragment fragment;
        if (first >= 0x80) {
            const ByteView record = source.bytes(source.u16());
            auto decoded = decode_video_fragment(record);
            if (!decoded) {
                continue;
            }
            fragment = std::move(*decoded);
            any_record = true;
        } else {
            fragment.frame_id = first % 24;
            fragment.index = source.u8() % 24;
            fragment.count = source.u8() % 24;
            const std::uint8_t flags = source.u8();
            fragment.key = flags & 1;
            fragment.stamp = fragment.frame_id * 3000;
            const std::size_t length = flags == 0xff   ? 0
                                       : flags == 0xfe ? kMaxFragmentData + 1
                                                       : 1 + (flags >> 1) % 8;
            fragment.data.assign(length, fill_value(fragment.frame_id, fragment.index));
        }

        const VideoFragment pushed = fragment;
        const bool was_collecting = assembler.collecting();
        auto outcome = assembler.push(std::move(fragment));
        if (!pushed.well_formed()) {
            check(!outcome && outcome.error() == WireError::Invalid, "bad fragments are Invalid");
            check(assembler.collecting() == was_collecting, "a bad fragment changes nothing");
            continue;
        }
        check(outcome.has_value(), "well-formed fragments are taken");
        check(outcome->frame.has_value() == (outcome->status == AssemblyStatus::Complete),
              "a frame comes with Complete and only then");
        if (outcome->frame) {
            check(outcome->frame->frame_id == pushed.frame_id,
                  "the completed frame is the pushed fragment's");
            check(!assembler.collecting(), "nothing is held after a completed frame");
            if (!any_record) {
                check_frame(*outcome->frame, pushed.count);
            } else {
                check(outcome->frame->data.size() >= pushed.count &&
                          outcome->frame->data.size() <= pushed.count * kMaxFragmentData,
                      "a completed frame has one piece per fragment");
            }
        }
    }
    return 0;
}
