/*
 * Runs the three built programs through the shell and checks what they print for --version and
 * --help, and that an unknown option makes them fail. The paths come from macros set by the build.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/version.hpp"

namespace kestrum::tools::cli {
namespace {

struct Output {
    std::string text;
    // Stays -1 when the program could not be started, which no test here takes for success.
    int status = -1;
};

// The program's standard output and exit status; its standard error is dropped.
Output run(const std::string& command) {
    Output output;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    // fread returns 0 once the program has closed its output, which ends the loop; pclose then
    // collects the status.
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.text.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

TEST(Programs, PrintTheProjectVersionAndTheirOptions) {
    const struct {
        const char* name;
        const char* path;
        const char* an_option;
    } programs[] = {
        {"kestrum-connect", KESTRUM_CONNECT_PROGRAM, "--snapshot FILE"},
        {"kestrum-host", KESTRUM_HOST_PROGRAM, "--relay IP:PORT"},
        {"kestrum-relay", KESTRUM_RELAY_PROGRAM, "--listen ADDR:PORT"},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        const Output version = run(std::string(program.path) + " --version");
        EXPECT_EQ(version.status, 0);
        // The whole output is compared, line feed included, so a further line would fail the test.
        EXPECT_EQ(version.text, std::string(program.name) + " " + std::string(kVersion) + "\n");

        const Output help = run(std::string(program.path) + " --help");
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.text.find(program.an_option), std::string::npos) << help.text;

        EXPECT_NE(run(std::string(program.path) + " --no-such-option").status, 0);
    }
}

}  // namespace
}  // namespace kestrum::tools::cli
