// The viewer's reading of its settings, done by its programs' mains.
#include "viewer/settings.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/environment.hpp"

namespace kestrum::viewer {
namespace {

using kestrum::testing::ScopedEnvironment;

TEST(RelayAddress, OnlyLiteralSocketAddressesAreTaken) {
    // A refused value gives the default instead of an error. The port 70000 is above the maximum
    // of 65535, +80 has a sign, and ::1:9000 lacks the brackets that separate an IPv6 address from
    // its port.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "127.0.0.1:7070"},
        {"127.0.0.2:9000", "127.0.0.2:9000"},
        {"[::1]:9000", "[::1]:9000"},
        {"relay.example:7070", "127.0.0.1:7070"},
        {"127.0.0.1", "127.0.0.1:7070"},
        {"127.0.0.1:70000", "127.0.0.1:7070"},
        {"127.0.0.1:+80", "127.0.0.1:7070"},
        {"::1:9000", "127.0.0.1:7070"},
        {"10.1.2:9000", "127.0.0.1:7070"},  // a short form some platforms' parsers take
        {"", "127.0.0.1:7070"},
    };
    for (const auto& [value, expected] : cases) {
        // Declared inside the loop so that each value lasts for one row only.
        ScopedEnvironment variable("KESTRUM_TEST_RELAY", value);
        auto address = relay_address_from_environment("KESTRUM_TEST_RELAY", "127.0.0.1:7070");
        // Endpoints print IPv6 addresses in brackets, so the expected text can have the same form
        // as the input.
        std::ostringstream text;
        text << address;
        EXPECT_EQ(text.str(), expected) << (value ? *value : "(unset)");
    }
}

TEST(RelaySettings, EnvironmentGivesAddressesAndTrustAsTheyAre) {
    ScopedEnvironment relay("KESTRUM_RELAY", "10.0.0.5:7000");
    // A host name is not a literal address, so this one is refused while the TCP address above is
    // taken: each setting falls back on its own.
    ScopedEnvironment relay_udp("KESTRUM_RELAY_UDP", "relay.example:7001");
    ScopedEnvironment name("KESTRUM_TLS_NAME", "relay.kestrum.test");
    // Explicitly unset, so that a value in the environment running the tests can't reach the
    // ca_file check.
    ScopedEnvironment ca("KESTRUM_TLS_CA", std::nullopt);
    const auto settings = relay_settings_from_environment();
    EXPECT_EQ(settings.relay, asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 7000));
    // An unusable value is the default, without a message.
    EXPECT_EQ(settings.relay_udp,
              asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 7071));
    EXPECT_EQ(settings.tls.server_name, "relay.kestrum.test");
    EXPECT_FALSE(settings.tls.ca_file);
}

}  // namespace
}  // namespace kestrum::viewer
