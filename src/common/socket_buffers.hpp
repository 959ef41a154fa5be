#pragma once

namespace kestrum::common {

// The buffer size the relay's and the host's media sockets ask for: a few hundred
// milliseconds of media at full rate, so that a burst (or a flood of junk at the relay) does
// not push the media out.
inline constexpr int kMediaSocketBuffer = 8 * 1024 * 1024;

// Asks for `bytes` of receive and send buffer on the socket, past the system's usual ceiling
// where the process is allowed to; returns the receive buffer size the kernel granted.
int enlarge_socket_buffers(int fd, int bytes = kMediaSocketBuffer);

}  // namespace kestrum::common
