/*
 * Fills the span from getrandom, looping because one call may deliver fewer bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "protocol/random.hpp"

namespace kestrum::protocol {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                // A signal interrupted the call; nothing was written, so ask again.
                continue;
            }
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace kestrum::protocol
