/*
 * Checks the command line reader with a small made-up tool that has free words, one valued option,
 * one flag and one refused option. A Fixture registers these on a CommandLine, whose parse()
 * returns a Request or an error text and leaves the values it read in the fixture's Read. The
 * tests cover the values, the help and version requests, and the wording of the errors.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/version.hpp"

namespace kestrum::tools::cli {
namespace {

struct Read {
    std::optional<std::string> name;
    bool flag = false;
    std::vector<std::string> words;
};

// A command line like the tools': one option with a value, one flag, free words and a refused
// option.
struct Fixture {
    // Registered with the line by the constructor, and filled in by parse(); a test looks here
    // after parsing.
    Read read;
    CommandLine line{"kestrum-test", "Tests the reader.", "Footer text."};
    Fixture() {
        line.app().add_option("WORDS", read.words, "free words");
        line.app().add_option("--name", read.name, "a name")->type_name("NAME");
        line.app().add_flag("--flag", read.flag, "a flag");
        line.refuse("--secret", "never on the command line");
    }
    std::expected<Request, std::string> parse(std::vector<std::string_view> args) {
        return line.parse(args);
    }
};

TEST(CommandLine, ReadsOptionsInBothSpellingsAndKeepsTheLastOfTwo) {
    Fixture f;
    // The free words are gathered around the options in their order, a then b. "--name first" is
    // read before "--name=second", so the later value replaces it.
    ASSERT_EQ(f.parse({"a", "--name", "first", "b", "--flag", "--name=second"}), Request::Run);
    EXPECT_EQ(f.read.name, "second");
    EXPECT_TRUE(f.read.flag);
    EXPECT_EQ(f.read.words, (std::vector<std::string>{"a", "b"}));
}

TEST(CommandLine, HelpAndVersionAreRequestsNotErrors) {
    const struct {
        std::vector<std::string_view> args;
        Request request;
    } cases[] = {
        {{"--help"}, Request::Help},
        {{"-h"}, Request::Help},
        {{"--name", "x", "--help", "--unknown"}, Request::Help},
        {{"--version"}, Request::Version},
    };
    // A new Fixture for each row, so nothing read in one case carries over to the next. The third
    // row also shows that help wins over an unknown option after it.
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.parse(c.args), c.request) << c.args.front();
    }
    Fixture f;
    EXPECT_EQ(f.line.version(), "kestrum-test " + std::string(kVersion));
    const std::string help = f.line.help();
    for (const char* part : {"--name NAME", "a name", "--flag", "--version", "Footer text."}) {
        EXPECT_NE(help.find(part), std::string::npos) << part << " in\n" << help;
    }
    // The fixture did register --secret, so its absence shows that refuse() keeps an option out of
    // the help.
    EXPECT_EQ(help.find("--secret"), std::string::npos) << "a refused option is not offered";
}

TEST(CommandLine, ErrorsNameTheOptionAndNeverTheRefusedValue) {
    const struct {
        std::vector<std::string_view> args;
        std::string_view error;
    } cases[] = {
        {{"--name"}, "--name needs a value"},
        {{"--bogus"}, "unknown option: --bogus"},
        {{"a", "--bogus=1"}, "unknown option: --bogus=1"},
        {{"--secret", "hunter2"}, "never on the command line"},
        {{"--secret=hunter2"}, "never on the command line"},
        {{"--secret"}, "never on the command line"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto request = f.parse(c.args);
        ASSERT_FALSE(request.has_value()) << c.args.front();
        // A search for a part, so the message may say more around the expected words.
        EXPECT_NE(request.error().find(c.error), std::string::npos) << request.error();
        EXPECT_EQ(request.error().find("hunter2"), std::string::npos) << request.error();
    }
}

}  // namespace
}  // namespace kestrum::tools::cli
