/*
 * Wraps CLI11 so that a command line comes out as a request or one line of error text. The
 * constructor sets the parse rules, the caller then declares its options on app() or through
 * refuse(), and parse() runs last, since it knows only what was declared before it.
 */
#include "command_line.hpp"

#include <algorithm>

#include "common/version.hpp"

namespace kestrum::tools::cli {

namespace {

// CLI11 names the option first: "--seconds: 1 required N missing".
std::string missing_value_text(const CLI::ArgumentMismatch& error) {
    std::string_view text = error.what();
    const auto colon = text.find(':');
    // "--seconds: 1 required N missing" becomes "--seconds needs a value"; a text that does not
    // start with an option is passed on whole.
    if (colon == std::string_view::npos || !text.starts_with('-')) {
        return std::string(text);
    }
    return std::string(text.substr(0, colon)) + " needs a value";
}

}  // namespace

// app_ takes its name from program_, not from the moved parameter, so program_ must stay declared
// before app_.
CommandLine::CommandLine(std::string program, std::string description, std::string footer)
    : program_(std::move(program)), app_(std::move(description), program_) {
    app_.set_version_flag("--version", version(), "print the version and exit");
    app_.set_help_flag("-h,--help", "print this text and exit");
    // CLI11 copies these defaults into an option when it is added, so they must be set before any
    // caller declares one.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Unknown words are collected instead of thrown, which lets parse() word the error.
    app_.allow_extras();
    if (!footer.empty()) {
        app_.footer(std::move(footer));
    }
}

void CommandLine::refuse(const std::string& name, std::string message) {
    auto* option = app_.add_option(name)->group("");  // not shown in --help
    // With the value optional, the bare option also gets the refusal and not "needs a value".
    option->expected(0, 1);
    option->allow_extra_args(false);
    refused_.push_back(Refused{option, std::move(message)});
}

std::string CommandLine::version() const {
    return program_ + " " + std::string(kVersion);
}

std::expected<Request, std::string> CommandLine::parse(std::span<const std::string_view> args) {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return Request::Help;
    } catch (const CLI::CallForVersion&) {
        return Request::Version;
    } catch (const CLI::ArgumentMismatch& error) {
        return std::unexpected(missing_value_text(error));
    } catch (const CLI::ParseError& error) {
        // ParseError is the base of the exceptions caught above, so its handler has to stay last.
        return std::unexpected(std::string(error.what()));
    }
    // Checked before the extras, whose errors quote a word that might belong to the refused value.
    for (const auto& refused : refused_) {
        if (refused.option->count() > 0) {
            return std::unexpected(refused.message);
        }
    }
    const auto extras = app_.remaining();
    if (!extras.empty()) {
        // An unknown option is named ahead of a plain word, even a word that came earlier; a lone
        // "-" counts as a word.
        const auto option = std::find_if(extras.begin(), extras.end(), [](const std::string& word) {
            return word.size() > 1 && word[0] == '-';
        });
        if (option != extras.end()) {
            return std::unexpected("unknown option: " + *option);
        }
        return std::unexpected("unexpected word: " + extras.front());
    }
    return Request::Run;
}

// All the reads have already run when this is called, so those after a failure have still set
// their values.
std::expected<void, std::string> first_error(
    std::initializer_list<std::expected<void, std::string>> reads) {
    for (const auto& read : reads) {
        if (!read) {
            return read;
        }
    }
    return {};
}

std::string error_text(std::string_view program, std::string_view error) {
    return std::string(program) + ": " + std::string(error) + "\n" + std::string(program) +
           " --help lists the options\n";
}

}  // namespace kestrum::tools::cli
