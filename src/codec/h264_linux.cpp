#include "codec/h264.hpp"

namespace kestrum::codec {

std::expected<std::unique_ptr<H264Decoder>, std::string> H264Decoder::create() {
    return std::unexpected(std::string("no h264 decoder"));
}

}  // namespace kestrum::codec
