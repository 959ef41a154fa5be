/*
 * Enlarges a socket's kernel buffers, trying the privileged option first for each direction and
 * the ordinary one when that is refused.
 */
#include "common/socket_buffers.hpp"

#include <sys/socket.h>

#include <initializer_list>
#include <utility>

namespace kestrum::common {

int enlarge_socket_buffers(int fd, int bytes) {
    for (const auto& [option, forced] :
         {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}}) {
        // The forcing variants pass net.core.[rw]mem_max for a privileged process.
        if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
            ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
        }
    }
    // Stays 0 if the query fails. Linux reports twice the size that was set, as it counts its own
    // bookkeeping.
    int granted = 0;
    socklen_t length = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    return granted;
}

}  // namespace kestrum::common
