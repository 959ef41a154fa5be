// Protection of the identity seed at rest. On Windows the Data Protection API binds the blob to
// the current user account. On Linux the blob is the seed itself: the key file is protected by
// its permissions (owner only) instead.
#pragma once

#include <expected>
#include <system_error>

#include "protocol/buf.hpp"

namespace kestrum::viewer {

std::expected<protocol::Bytes, std::error_code> protect(protocol::ByteView data);
std::expected<protocol::Bytes, std::error_code> unprotect(protocol::ByteView blob);

}  // namespace kestrum::viewer
