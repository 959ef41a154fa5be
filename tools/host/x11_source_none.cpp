/*
 * Supplies no source: the factory returns null, which callers must handle.
 */
#include "video_source.hpp"

namespace kestrum::tools {

std::unique_ptr<VideoSource> make_x11_source() {
    return nullptr;
}

}  // namespace kestrum::tools
