#include <windows.h>
// bcrypt.h needs the Windows types first.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "protocol/random.hpp"

namespace kestrum::protocol {

void random_bytes(std::span<std::uint8_t> out) {
    // BCryptGenRandom takes a 32-bit length; larger requests go in pieces.
    constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();
    for (std::size_t filled = 0; filled < out.size();) {
        auto chunk = static_cast<ULONG>(std::min(out.size() - filled, kMaxChunk));
        NTSTATUS status =
            BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            std::abort();
        }
        filled += chunk;
    }
}

}  // namespace kestrum::protocol
