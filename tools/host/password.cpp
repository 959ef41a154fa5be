/*
 * Settles the host's session password. choose_password trims the environment's text and checks its
 * length when there is one; otherwise generate_password draws random characters until it has ten.
 */
#include "password.hpp"

#include <array>
#include <cstdint>

#include "protocol/random.hpp"

namespace kestrum::tools {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string generate_password() {
    constexpr std::size_t kLength = 10;
    // With 31 characters the limit comes to 256 / 31 * 31 = 248: bytes 248 to 255 are dropped, and
    // 247 still maps to index 30, the last character.
    const auto alphabet_size = static_cast<unsigned>(kPasswordAlphabet.size());
    // Bytes at or above the largest multiple of the alphabet size are thrown away, so every
    // character is equally likely.
    const unsigned limit = 256 / alphabet_size * alphabet_size;
    std::string password;
    while (password.size() < kLength) {
        std::array<std::uint8_t, 16> bytes = protocol::random_array<16>();
        for (std::uint8_t byte : bytes) {
            if (byte < limit && password.size() < kLength) {
                password.push_back(kPasswordAlphabet[byte % alphabet_size]);
            }
        }
    }
    return password;
}

std::expected<HostPassword, std::string> choose_password(
    const std::optional<std::string>& from_environment) {
    // Only an absent value leads to a generated password. One that is set but blank trims to
    // nothing and fails the length check, so the caller gets the error.
    if (!from_environment) {
        return HostPassword{generate_password(), true};
    }
    std::string text = trim(*from_environment);
    if (text.size() < 8 || text.size() > 128) {
        return std::unexpected("KESTRUM_HOST_PASSWORD must be 8 to 128 bytes");
    }
    return HostPassword{std::move(text), false};
}

}  // namespace kestrum::tools
