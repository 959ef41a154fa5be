// A relay that is not on loopback: it runs in a network namespace of the test's own, reached
// over a veth pair, and speaks TLS.

#include <gtest/gtest.h>

#include <cstdlib>

#include "session_harness.hpp"
#include "support/network_namespace.hpp"

namespace kestrum::tools::testing {
namespace {

// True only for exit status 0. The output is thrown away, so a missing tool and a failing one look
// the same.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class RemoteRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests may rely on the
        // relay being there.
        if (!network.ready()) {
            GTEST_SKIP() << "no network namespace: " << network.why_not();
        }
        const auto cert = files.path() / "cert.pem";
        const auto key = files.path() / "key.pem";
        // Self-signed, so the certificate doubles as the CA file the host and the viewer are
        // given. The name to match is the DNS entry, not the differing CN.
        ASSERT_TRUE(
            run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                "-nodes -days 2 -subj /CN=kestrum-test-relay -addext "
                "subjectAltName=DNS:relay.kestrum.test -keyout " +
                key.string() + " -out " + cert.string()));
        relay.emplace(RelaySetup{.address = network.inside(),
                                 .tls = relay::TlsFiles{cert, key},
                                 .network_namespace = network.name()});
        ASSERT_EQ(relay->failure(), "");
    }

    // Both tests trust the same certificate and differ only in the name they expect.
    HostSettings settings(std::string tls_name) {
        HostSettings settings;
        settings.tls_ca = files.path() / "cert.pem";
        settings.tls_name = std::move(tls_name);
        return settings;
    }

    // Declared first and so destroyed last: the relay runs inside this namespace and has to be
    // gone before it.
    kestrum::testing::NetworkNamespace network{"kh"};
    TempFolder files;
    TempFolder host_data;
    std::optional<TestRelay> relay;
};

TEST_F(RemoteRelay, HostRegistersOverTlsAndServesAViewer) {
    TestHost host(*relay, host_data.path(), settings("relay.kestrum.test"));
    const auto host_id = host.wait_online();
    ASSERT_TRUE(host_id.has_value());

    TestViewer viewer(*relay, link::TlsTrust{"relay.kestrum.test", files.path() / "cert.pem"});
    ASSERT_TRUE(viewer.connect(*host_id).has_value());
    auto answer = viewer.open_session(host.settings().password);
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    ASSERT_TRUE(std::holds_alternative<protocol::Accept>(**answer));
    viewer.start_receiving();
    // Ten decoded pictures show that media gets across the veth pair, not just the TLS stream.
    EXPECT_TRUE(viewer.run_until([&] {
        const auto& frames = viewer.frames();
        return std::count_if(frames.begin(), frames.end(),
                             [](auto& f) { return f.decoded_width == 640; }) >= 10;
    }));
}

TEST_F(RemoteRelay, HostDoesNotTrustACertificateForAnotherName) {
    TestHost host(*relay, host_data.path(), settings("other.kestrum.test"));
    // A pass waits out the whole limit, hence 2 s instead of the default 15.
    EXPECT_FALSE(host.wait_online(std::chrono::seconds(2)).has_value());
}

}  // namespace
}  // namespace kestrum::tools::testing
