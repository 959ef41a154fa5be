// Video fragment plaintexts and stand-alone fragment records.
//
// Input: frame number (4 bytes), index (2 bytes), then the bytes to decode, both as the body
// of a video datagram and as a whole fragment record.

#include "fuzz.hpp"
#include "protocol/messages.hpp"

namespace kestrum::fuzz {

using namespace kestrum::protocol;

// Each count yields two inputs, a datagram body and a whole record, both behind the six header
// bytes the target reads first.
std::vector<Input> seeds() {
    std::vector<Input> out;
    for (std::uint16_t count : {1, 3, 64}) {
        VideoFragment fragment;
        fragment.frame_id = 41;
        // The last index of the frame: 0 of 1, 2 of 3 and 63 of 64.
        fragment.index = static_cast<std::uint16_t>(count - 1);
        fragment.count = count;
        fragment.key = count == 1;
        fragment.stamp = 3000u * count;
        // Gives 10, 30 and then kMaxFragmentData bytes, so the last pair sits right on the size
        // limit.
        fragment.data = Bytes(count == 64 ? kMaxFragmentData : 10u * count, 0x5a);
        Input body{0, 0, 0, 41};
        put_be(body, fragment.index, 2);
        auto encoded = encode_fragment_body(fragment);
        body.insert(body.end(), encoded->begin(), encoded->end());
        out.push_back(body);
        // The record decoder is given no header fields; these six bytes are here because the
        // target strips them from any input.
        Input record{0, 0, 0, 41};
        put_be(record, fragment.index, 2);
        auto whole = encode_video_fragment(fragment);
        record.insert(record.end(), whole->begin(), whole->end());
        out.push_back(record);
    }
    return out;
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using kestrum::fuzz::check;
    kestrum::fuzz::Source source(data, size);
    // Short inputs read as zeros from where they end: the bytes 0, 0, 41 give frame 0x2900, index
    // 0 and an empty rest.
    const std::uint32_t frame_id = source.u32();
    const std::uint16_t index = source.u16();
    const ByteView rest = source.rest();

    if (auto fragment = decode_fragment_body(rest, frame_id, index)) {
        check(fragment->frame_id == frame_id && fragment->index == index,
              "frame number and index come from the header");
        check(fragment->data.size() <= kMaxFragmentData || !fragment->well_formed(),
              "well formed means at most the fragment limit");
        // The body decoder may return a fragment that is not well formed, so only well-formed ones
        // have to encode. The record decoder below is held to more: whatever it returns must be
        // well formed.
        if (fragment->well_formed()) {
            auto body = encode_fragment_body(*fragment);
            check(body.has_value(), "a well-formed fragment encodes");
            auto back = decode_fragment_body(*body, frame_id, index);
            check(back && *back == *fragment, "fragment body survives a round trip");
        }
    }
    // Tried on the same bytes whatever the body decoder made of them.
    if (auto fragment = decode_video_fragment(rest)) {
        check(fragment->well_formed(), "a decoded fragment record is well formed");
        auto record = encode_video_fragment(*fragment);
        check(record.has_value(), "a decoded fragment record encodes");
        auto back = decode_video_fragment(*record);
        check(back && *back == *fragment, "fragment record survives a round trip");
    }
    return 0;
}
