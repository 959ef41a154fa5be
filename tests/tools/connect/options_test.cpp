/*
 * Checks how kestrum-connect's arguments become a ConnectOptions or an error text. The parser is
 * called directly, so no process is started and no file is touched. Successful cases look at the
 * fields, refused ones at a part of the message.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrum::tools {
namespace {

std::expected<ConnectOptions, std::string> parse(std::vector<std::string_view> args) {
    return parse_connect_options(args);
}

TEST(ConnectOptions, ReadsTheHostIdAndOptionsInAnyOrder) {
    // The id is typed as three separate words between the options, and they are joined with single
    // spaces: "793", "550", "9711" gives "793 550 9711".
    auto options = parse({"--seconds", "10", "793", "550", "9711", "--json", "--snapshot",
                          "out/shot.png", "--save-stream", "out/stream.h264"});
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->host_id_text, "793 550 9711");
    EXPECT_EQ(options->seconds, 10);
    EXPECT_EQ(options->snapshot, std::filesystem::path("out/shot.png"));
    EXPECT_EQ(options->save_stream, std::filesystem::path("out/stream.h264"));
    EXPECT_TRUE(options->json);
    EXPECT_FALSE(options->forget);

    // The id to forget is the option's own value, kept as typed with its dashes; host_id_text
    // stays empty because no free word was given.
    auto forget = parse({"--forget", "793-550-9711"});
    ASSERT_TRUE(forget) << forget.error();
    EXPECT_EQ(forget->forget, "793-550-9711");
    EXPECT_EQ(forget->host_id_text, "");
}

TEST(ConnectOptions, RefusesWhatItCannotUse) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view error_part;
    };
    // An empty value counts as a missing one for both file options. For --seconds, zero, a
    // negative number, a trailing unit and 99999999999, which is more than 32 bits hold, are
    // refused with the same words. --forget along with a host id is refused too, since it makes no
    // connection.
    const Case cases[] = {
        {{}, "10 digit id"},
        {{"--json"}, "10 digit id"},
        {{"7935509711", "--seconds"}, "--seconds needs a value"},
        {{"7935509711", "--seconds", "0"}, "--seconds wants"},
        {{"7935509711", "--seconds", "-3"}, "--seconds wants"},
        {{"7935509711", "--seconds", "2s"}, "--seconds wants"},
        {{"7935509711", "--seconds", "99999999999"}, "--seconds wants"},
        {{"7935509711", "--snapshot"}, "--snapshot needs a value"},
        {{"7935509711", "--snapshot", ""}, "--snapshot needs a value"},
        {{"7935509711", "--save-stream", ""}, "--save-stream needs a value"},
        {{"--forget"}, "--forget needs a value"},
        {{"--forget", "7935509711", "7935509711"}, "connects to nothing"},
        {{"7935509711", "--verbose"}, "unknown option: --verbose"},
        // The password never travels on the command line, in either spelling.
        {{"7935509711", "--password", "secret123"}, "never given on the command line"},
        {{"7935509711", "--password=secret123"}, "never given on the command line"},
    };
    for (const auto& c : cases) {
        auto options = parse(c.args);
        ASSERT_FALSE(options) << c.error_part;
        EXPECT_NE(options.error().find(c.error_part), std::string::npos) << options.error();
        // The message must not repeat the password, which could otherwise end up in a terminal or
        // a log.
        EXPECT_EQ(options.error().find("secret123"), std::string::npos) << options.error();
    }
}

TEST(ConnectOptions, HelpNeedsNothingElse) {
    // Without --help, an empty command line is refused for its missing id; here the id is not
    // asked for.
    auto options = parse({"--help"});
    ASSERT_TRUE(options) << options.error();
    EXPECT_TRUE(options->help);
}

}  // namespace
}  // namespace kestrum::tools
