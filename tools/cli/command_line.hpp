#pragma once

// The command line of every tool, read the same way with CLI11: options are declared on app(),
// --help (-h) prints the text CLI11 generates from them, --version prints "PROGRAM VERSION", and
// a command line that does not parse comes back as one line of text, never as an exception.

#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace kestrum::tools::cli {

enum class Request { Run, Help, Version };

class CommandLine {
  public:
    // `footer` follows the option list in --help: environment variables, exit status.
    CommandLine(std::string program, std::string description, std::string footer = {});

    CLI::App& app() { return app_; }

    // An option that must never be given, such as a password: it is still read as an option
    // (so that its value is not taken for a word of the command line) and the parse fails with
    // `message`, which never repeats the value.
    void refuse(const std::string& name, std::string message);

    // `args` without the program's own name. Options given twice keep the last value.
    std::expected<Request, std::string> parse(std::span<const std::string_view> args);

    std::string help() const { return app_.help(); }
    std::string version() const;

  private:
    std::string program_;
    CLI::App app_;
    struct Refused {
        CLI::Option* option;
        std::string message;
    };
    std::vector<Refused> refused_;
};

// Reads an option's word with `parse`, which gives an empty optional for a word it refuses,
// into `value`. An option not given leaves `value` as it was; a refused word is `refusal`.
template <typename Value, typename Parse>
std::expected<void, std::string> read_word(const std::optional<std::string>& word, Value& value,
                                           Parse&& parse, std::string_view refusal) {
    if (!word) {
        return {};
    }
    auto parsed = parse(*word);
    if (!parsed) {
        return std::unexpected(std::string(refusal));
    }
    value = *parsed;
    return {};
}

// The first failure among the reads of a command line's words, in the order given.
std::expected<void, std::string> first_error(
    std::initializer_list<std::expected<void, std::string>> reads);

// What the programs print for an error before exiting.
std::string error_text(std::string_view program, std::string_view error);

}  // namespace kestrum::tools::cli
