/*
 * Returns a plain copy of the bytes in both directions; neither function transforms them or
 * reports an error code.
 */
#include "viewer/dpapi.hpp"

namespace kestrum::viewer {

std::expected<protocol::Bytes, std::error_code> protect(protocol::ByteView data) {
    return protocol::Bytes(data.begin(), data.end());
}

std::expected<protocol::Bytes, std::error_code> unprotect(protocol::ByteView blob) {
    return protocol::Bytes(blob.begin(), blob.end());
}

}  // namespace kestrum::viewer
