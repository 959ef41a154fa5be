#pragma once

// The end-to-end session with a host: handshake, channel keys and records, and the messages
// they carry.

#include "protocol/channels.hpp"   // IWYU pragma: export
#include "protocol/handshake.hpp"  // IWYU pragma: export
#include "protocol/messages.hpp"   // IWYU pragma: export
