/*
 * Checks how relay settings are read from text: single endpoints, whole command lines and the
 * fallback for the data folder. The parser takes its environment as a lookup function, so the
 * tests hand it a map and do not depend on the variables of the process that runs them. Results
 * come back as values or errors, and a test asserts success before it reads several fields from
 * one.
 */
#include "relay/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestrum::tools::relay {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

TEST(RelayConfig, EndpointsNeedLiteralAddressAndPort) {
    struct Case {
        const char* text;
        std::optional<tcp::endpoint> expected;
    };
    // An IPv6 address needs its brackets, because the last colon of ::1:443 could belong to the
    // address itself. Host names are refused, not resolved. Port 0 is accepted, while 65536 is one
    // past the 16-bit range, and an empty port or trailing characters as in 70x fail the whole
    // text.
    const Case cases[] = {
        {"127.0.0.1:7070", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 7070)},
        {"0.0.0.0:0", tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0)},
        {"[::1]:443", tcp::endpoint(asio::ip::make_address("::1"), 443)},
        {"::1:443", std::nullopt},
        {"localhost:7070", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:70x", std::nullopt},
        {"[::1]443", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_endpoint<tcp::endpoint>(c.text), c.expected);
    }
    EXPECT_EQ(parse_endpoint<udp::endpoint>("10.1.2.3:7071"),
              udp::endpoint(asio::ip::make_address("10.1.2.3"), 7071));
}

// The map is moved into the closure, so the lookup owns its strings and stays valid after the
// caller's temporary is gone. A missing name gives nullopt, which keeps it distinct from a
// variable set to an empty string.
cli::EnvironmentLookup environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// Takes the options alone, with no program name in front. HOME is set so that the data folder can
// always be derived, and an error therefore comes from the arguments under test.
std::expected<CommandLine, std::string> parse(std::vector<const char*> args) {
    return parse_command_line(args, environment({{"HOME", "/home/relay"}}));
}

TEST(RelayConfig, CommandLineSetsEveryOption) {
    auto parsed = parse({"--listen",
                         "0.0.0.0:7443",
                         "--udp",
                         "[::]:7071",
                         "--tls-cert",
                         "c.pem",
                         "--tls-key",
                         "k.pem",
                         "--data",
                         "/srv/relay",
                         "--max-connections",
                         "9",
                         "--connect-limit",
                         "3",
                         "--connect-window",
                         "60",
                         "--hello-timeout",
                         "4",
                         "--answer-timeout",
                         "5"});
    ASSERT_TRUE(parsed) << parsed.error();
    const RelayConfig& config = parsed->config;
    EXPECT_EQ(config.listen, tcp::endpoint(asio::ip::make_address("0.0.0.0"), 7443));
    EXPECT_EQ(config.udp, udp::endpoint(asio::ip::make_address("::"), 7071));
    // An assertion rather than an expectation, since the next lines dereference tls.
    ASSERT_TRUE(config.tls);
    EXPECT_EQ(config.tls->certificate_chain, "c.pem");
    EXPECT_EQ(config.tls->private_key, "k.pem");
    EXPECT_EQ(config.data_dir, "/srv/relay");
    EXPECT_EQ(config.max_connections, 9u);
    EXPECT_EQ(config.connect_limit, 3u);
    EXPECT_EQ(config.connect_window, std::chrono::seconds(60));
    EXPECT_EQ(config.hello_timeout, std::chrono::seconds(4));
    EXPECT_EQ(config.answer_timeout, std::chrono::seconds(5));
}

TEST(RelayConfig, BadCommandLinesAreErrors) {
    // In order: a missing value, an endpoint that is no literal address, a certificate without its
    // key, a limit of zero, a negative time and an unknown option.
    const std::vector<std::vector<const char*>> cases = {
        {"--listen"},
        {"--listen", "nowhere"},
        {"--tls-cert", "c.pem", "--data", "/tmp/x"},
        {"--max-connections", "0", "--data", "/tmp/x"},
        {"--hello-timeout", "-1", "--data", "/tmp/x"},
        {"--colour", "blue"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        EXPECT_FALSE(parse(args).has_value());
    }
}

TEST(RelayConfig, DataFolderFollowsXdgThenHome) {
    const std::map<std::string, std::string> both{{"XDG_DATA_HOME", "/data/xdg"},
                                                  {"HOME", "/home/relay"}};
    EXPECT_EQ(default_data_dir(environment(both)), "/data/xdg/kestrum-relay");
    // A relative XDG_DATA_HOME is passed over as if unset, so HOME decides.
    EXPECT_EQ(
        default_data_dir(environment({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/relay"}})),
        "/home/relay/.local/share/kestrum-relay");
    EXPECT_EQ(default_data_dir(environment({{"HOME", "/home/relay"}})),
              "/home/relay/.local/share/kestrum-relay");
    EXPECT_EQ(parse({})->config.data_dir, "/home/relay/.local/share/kestrum-relay");
    EXPECT_EQ(parse_command_line({}, environment(both))->config.data_dir,
              "/data/xdg/kestrum-relay");
    // With no option and neither variable there is nothing to derive a folder from, and parsing
    // fails. The message is compared word for word, so rewording it means changing this test.
    auto without = parse_command_line({}, environment({}));
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), "no data folder: set --data, XDG_DATA_HOME or HOME");
}

}  // namespace
}  // namespace kestrum::tools::relay
