// A relay off loopback, reached over TLS: the relay runs in a network namespace of the test's
// own, joined to this one by a veth pair, so every packet stays on this machine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "process.hpp"
#include "support/network_namespace.hpp"
#include "support/test_certs.hpp"

namespace kestrum::tools::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "across the veth";
// The name the certificate is issued for. The relay is dialled through net.inside(), so this name
// serves for checking the certificate and not for finding the relay.
constexpr std::string_view kRelayName = "relay.kestrum.test";

// The stream closes within the statement, so the file is complete before a process that reads it
// is started.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool shows_pictures(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        unsigned fps = 0;
        // sscanf returns 1 only if the line begins with the fps key and a number follows. A status
        // line stops matching early and returns 0, and a line reporting 0 fps does not count as
        // showing pictures.
        if (std::sscanf(line.c_str(), "{\"fps\":%u", &fps) == 1 && fps > 0) {
            return true;
        }
    }
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(ConnectOverTls, ReachesARelayOffLoopbackOnlyWithItsTrustSettings) {
    // Missing rights or namespace support skip the test instead of failing it, as neither says
    // anything about TLS.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    TempDir dir;
    // Declared before the processes, so the namespace is taken down only after the relay inside it
    // has been destroyed.
    const kestrum::testing::NetworkNamespace net("kc");
    if (!net.ready()) {
        GTEST_SKIP() << "no network namespace: " << net.why_not();
    }

    const kestrum::testing::TestCa ca("Kestrum Connect Test CA");
    const auto issued = ca.issue_server({std::string(kRelayName)});
    write_text(dir.path() / "ca.pem", ca.certificate_pem());
    write_text(dir.path() / "relay.pem", issued.certificate_pem);
    write_text(dir.path() / "relay.key", issued.private_key_pem);
    // Fixed ports are fine here because a network namespace has its own port space, so nothing
    // outside it can already hold them.
    const std::string tcp = net.inside() + ":7070";
    const std::string udp = net.inside() + ":7071";

    // `ip netns exec` becomes the relay itself, so the process is the relay's.
    Process relay(
        ProcessSpec{.program = "/usr/sbin/ip",
                    .args = {"netns", "exec", net.name(), KESTRUM_RELAY_PROGRAM, "--listen", tcp,
                             "--udp", udp, "--tls-cert", (dir.path() / "relay.pem").string(),
                             "--tls-key", (dir.path() / "relay.key").string(), "--data",
                             (dir.path() / "relay").string()}},
        dir.path() / "relay.log");
    // Waiting for the ready line keeps the host from connecting before the relay listens.
    auto ready = relay.read_line(10s);
    ASSERT_TRUE(ready && ready->starts_with("kestrum-relay ready")) << relay.errors();

    const std::map<std::string, std::optional<std::string>> trust{
        {"KESTRUM_RELAY", tcp},
        {"KESTRUM_RELAY_UDP", udp},
        {"KESTRUM_TLS_CA", (dir.path() / "ca.pem").string()},
        {"KESTRUM_TLS_NAME", std::string(kRelayName)},
    };
    // A copy, so the host's password variable does not end up in the settings that the viewer's
    // environment is built from.
    auto host_environment = trust;
    host_environment["KESTRUM_HOST_PASSWORD"] = std::string(kPassword);
    Process host(
        ProcessSpec{.program = KESTRUM_HOST_PROGRAM,
                    .args = {"--data", (dir.path() / "host").string(), "--size", "320x180"},
                    .environment = host_environment},
        dir.path() / "host.log");
    // The first line the host prints is its id, which the viewer later takes as its first
    // argument.
    auto host_id = host.read_line(10s);
    ASSERT_TRUE(host_id) << host.errors() << relay.errors();

    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> changes;
        std::vector<std::string> args;
        int exit_status;
        std::string_view first_status;
    };
    // Only the first case gets through, and --seconds makes it end by itself with status 0. In the
    // others either the expected name differs from the one in the certificate or the CA file does
    // not exist. Both must end with status 1 and tell the user which settings to correct.
    const Case cases[] = {
        {"trusted", {}, {"--seconds", "3"}, 0, "Click the picture to control. Esc releases."},
        {"another name",
         {{"KESTRUM_TLS_NAME", "elsewhere.kestrum.test"}},
         {},
         1,
         "Set KESTRUM_TLS_CA and KESTRUM_TLS_NAME"},
        {"no trust file",
         {{"KESTRUM_TLS_CA", (dir.path() / "missing.pem").string()}},
         {},
         1,
         "Set KESTRUM_TLS_CA and KESTRUM_TLS_NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so an overridden name or CA path cannot leak into
        // the next one. The changes are applied last so that they win over the shared values.
        auto environment = trust;
        environment["KESTRUM_PASSWORD"] = std::string(kPassword);
        environment["XDG_DATA_HOME"] = (dir.path() / "viewer").string();
        for (const auto& [name, value] : c.changes) {
            environment[name] = value;
        }
        std::vector<std::string> args{*host_id, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process connect(
            ProcessSpec{
                .program = KESTRUM_CONNECT_PROGRAM, .args = args, .environment = environment},
            dir.path() / "connect.log");
        // The output is read to its end before the exit status is collected, so the short wait
        // that follows only has to cover the exit itself.
        const auto lines = connect.read_lines_to_end(30s);
        EXPECT_EQ(connect.wait(5s), c.exit_status) << joined(lines) << connect.errors();
        ASSERT_FALSE(lines.empty()) << connect.errors();
        EXPECT_EQ(lines.front(), "{\"status\":\"" + std::string(c.first_status) + "\"}");
        // Ties the two results together: a refused relay must not have shown a single picture, and
        // the trusted run must have shown at least one.
        EXPECT_EQ(shows_pictures(lines), c.exit_status == 0) << joined(lines);
    }
}

}  // namespace
}  // namespace kestrum::tools::testing
