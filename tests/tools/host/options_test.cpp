#include "options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "guess_delays.hpp"
#include "input_log.hpp"

namespace kestrum::tools {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned function owns the map, so it can outlive the argument it was built from.
EnvironmentLookup lookup(Env env) {
    return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
}

// The environment is empty unless a test gives one, so defaults are tested as true defaults.
std::expected<HostOptions, std::string> parse(std::vector<std::string_view> args, Env env = {}) {
    return parse_options(args, lookup(std::move(env)));
}

TEST(ParseOptions, DefaultsWithoutOptionsOrEnvironment) {
    auto options = parse({});
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->relay.address().to_string(), "127.0.0.1");
    EXPECT_EQ(options->relay.port(), 7070);
    EXPECT_EQ(options->relay_udp.port(), 7071);
    EXPECT_EQ(options->width, 1280);
    EXPECT_EQ(options->height, 720);
    EXPECT_EQ(options->fps, 30);
    EXPECT_FALSE(options->deny);
    EXPECT_FALSE(options->tls_ca.has_value());
    EXPECT_EQ(options->source, SourceKind::Synthetic);
}

TEST(ParseOptions, OptionsOverrideTheEnvironment) {
    // Each setting is resolved by itself. --relay and --tls-name win over their variables, while
    // the UDP address and the CA file, not given as options, still come from the environment.
    auto options = parse({"--relay", "[::1]:9000", "--tls-name", "relay.example"},
                         {{"KESTRUM_RELAY", "10.1.2.3:7000"},
                          {"KESTRUM_RELAY_UDP", "10.1.2.3:7001"},
                          {"KESTRUM_TLS_CA", "/etc/ca.pem"},
                          {"KESTRUM_TLS_NAME", "other.example"}});
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->relay.address().to_string(), "::1");
    EXPECT_EQ(options->relay.port(), 9000);
    EXPECT_EQ(options->relay_udp.address().to_string(), "10.1.2.3");
    EXPECT_EQ(options->relay_udp.port(), 7001);
    EXPECT_EQ(options->tls_ca, std::filesystem::path("/etc/ca.pem"));
    EXPECT_EQ(options->tls_name, "relay.example");
}

TEST(ParseOptions, VideoAndBehaviourOptions) {
    auto options = parse({"--size", "640x360", "--fps", "15", "--bitrate", "2500k", "--deny",
                          "--log-input", "-", "--data", "/tmp/h", "--source", "x11"});
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->width, 640);
    EXPECT_EQ(options->height, 360);
    EXPECT_EQ(options->fps, 15);
    EXPECT_EQ(options->bitrate, 2'500'000);
    EXPECT_TRUE(options->deny);
    EXPECT_EQ(options->input_log, "-");
    EXPECT_EQ(options->data_folder, std::filesystem::path("/tmp/h"));
    EXPECT_EQ(options->source, SourceKind::X11);
    EXPECT_EQ(parse({"--bitrate", "3M"})->bitrate, 3'000'000);
    EXPECT_FALSE(options->fixed_bitrate);
    EXPECT_TRUE(parse({"--fixed-bitrate"})->fixed_bitrate);
    EXPECT_EQ(parse({"--source", "desktop"})->source, SourceKind::Desktop);
}

TEST(ParseOptions, ForwardErrorCorrection) {
    EXPECT_EQ(parse({})->fec.mode, FecMode::Auto);
    EXPECT_EQ(parse({"--fec", "off"})->fec.mode, FecMode::Off);
    const auto fixed = parse({"--fec", "20"});
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(fixed->fec.mode, FecMode::Fixed);
    EXPECT_EQ(fixed->fec.percent, 20u);
    // 0 and 101 lie just outside the percentages. Switching correction off takes the word "off",
    // not a zero.
    for (std::string_view bad : {"0", "101", "some", "-5"}) {
        EXPECT_FALSE(parse({"--fec", bad}).has_value()) << bad;
    }
}

TEST(ParseOptions, RejectsWhatDoesNotParse) {
    // A relay must be a numeric address with a port from 1 to 65535. IPv6 needs brackets, because
    // "::1:7070" is itself a valid IPv6 address and the port could not be told apart. --password
    // is refused in both spellings.
    const std::vector<std::vector<std::string_view>> bad = {
        {"--size", "641x360"},
        {"--size", "1280"},
        {"--size", "8x8"},
        {"--size", "5000x720"},
        {"--fps", "0"},
        {"--fps", "abc"},
        {"--bitrate", "5"},
        {"--relay", "localhost:7070"},
        {"--relay", "127.0.0.1"},
        {"--relay", "::1:7070"},
        {"--relay", "127.0.0.1:0"},
        {"--relay", "127.0.0.1:70000"},
        {"--fps"},
        {"--source", "camera"},
        {"--what"},
        {"--password", "secret123"},
        {"--password=secret123"},
    };
    for (const auto& args : bad) {
        // Some cases have a single argument, hence the size check before args[1].
        EXPECT_FALSE(parse(args).has_value()) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
    // Values from the environment pass the same checks, so a host name is refused there too.
    EXPECT_FALSE(parse({}, {{"KESTRUM_RELAY", "relay.example:7070"}}).has_value());
}

TEST(ParseOptions, PasswordErrorDoesNotEchoTheSecret) {
    auto options = parse({"--password", "hunter2hunter2"});
    ASSERT_FALSE(options.has_value());
    // Searching for half of the secret also catches a message that repeats only a part of it.
    EXPECT_EQ(options.error().find("hunter2"), std::string::npos);
}

TEST(GuessDelays, DelaysGrowPerSourceAndOthersAreNotHeldUp) {
    using namespace std::chrono_literals;
    const auto start = GuessDelays::Clock::time_point{} + 1h;
    GuessDelays guesses;
    // The first four failures cost nothing, which leaves room for typing mistakes.
    for (int i = 0; i < 4; ++i) {
        guesses.record_failure("192.0.2.66", start + i * 1s);
        EXPECT_EQ(guesses.wait_for("192.0.2.66", start + i * 1s), 0s) << i;
    }
    // From the fifth failure on: 2 s, then 4 s, 8 s, ... up to ten minutes.
    struct Step {
        GuessDelays::Clock::duration after;
        GuessDelays::Clock::duration wait;
    };
    auto now = start + 4s;
    // Each failure comes exactly when the previous wait has run out, and the wait still doubles:
    // the fifth gives 2 s, the sixth, two seconds later, 4 s, then 8 s and 16 s.
    for (const Step step : {Step{0s, 2s}, Step{2s, 4s}, Step{4s, 8s}, Step{8s, 16s}}) {
        now += step.after;
        guesses.record_failure("192.0.2.66", now);
        EXPECT_EQ(guesses.wait_for("192.0.2.66", now), step.wait);
    }
    // Gaps of 20 minutes are longer than the longest wait but shorter than the hour that clears a
    // source, so the count keeps growing and the limit is what holds the wait at ten minutes.
    for (int i = 0; i < 20; ++i) {
        now += 20min;
        guesses.record_failure("192.0.2.66", now);
    }
    EXPECT_EQ(guesses.wait_for("192.0.2.66", now), 10min);
    // The owner at another address is never held up by the guesser.
    EXPECT_EQ(guesses.wait_for("198.51.100.7", now), 0s);

    // A success forgets the source; so does an hour without failures.
    guesses.record_success("192.0.2.66");
    EXPECT_EQ(guesses.wait_for("192.0.2.66", now), 0s);
    // Six failures would mean a wait of 4 s. After a gap of 61 minutes the next one counts as the
    // first again, so there is no wait.
    for (int i = 0; i < 6; ++i) {
        guesses.record_failure("203.0.113.1", now);
    }
    guesses.record_failure("203.0.113.1", now + 61min);
    EXPECT_EQ(guesses.wait_for("203.0.113.1", now + 61min), 0s);
}

TEST(InputLog, EventsAreOneJsonObjectEach) {
    EXPECT_EQ(pointer_json(32768, 0, 1, -120),
              R"({"type":"pointer","x":32768,"y":0,"buttons":1,"wheel":-120})");
    // Scan codes are written in decimal, so 0x1C becomes 28. Flag 1 marks a release and flag 2 an
    // extended key; the raw flags are logged beside the decoded values.
    EXPECT_EQ(key_json(0x1C, 1),
              R"({"type":"key","scan":28,"flags":1,"released":true,"extended":false})");
    EXPECT_EQ(key_json(0x48, 2),
              R"({"type":"key","scan":72,"flags":2,"released":false,"extended":true})");
}

}  // namespace
}  // namespace kestrum::tools
