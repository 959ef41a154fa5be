// A relay that is not on loopback: it runs in a network namespace of the test's own, reached
// over a veth pair, and speaks TLS.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "session_harness.hpp"

namespace kestrum::tools::testing {
namespace {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace joined to this one by a veth pair: `outside` here, `inside` there.
class VethNamespace {
  public:
    VethNamespace() {
        const auto id = std::to_string(::getpid() % 100000);
        name_ = "khost" + id;
        const std::string subnet = "10.251." + std::to_string(::getpid() % 200 + 20) + ".";
        outside_ = subnet + "1";
        inside_ = subnet + "2";
        const std::string here = "kh" + id + "o";
        const std::string there = "kh" + id + "i";
        ok_ = run("ip netns add " + name_) &&
              run("ip link add " + here + " type veth peer name " + there) &&
              run("ip link set " + there + " netns " + name_) &&
              run("ip addr add " + outside_ + "/30 dev " + here) &&
              run("ip link set " + here + " up") &&
              run("ip netns exec " + name_ + " ip addr add " + inside_ + "/30 dev " + there) &&
              run("ip netns exec " + name_ + " ip link set " + there + " up") &&
              run("ip netns exec " + name_ + " ip link set lo up");
    }
    ~VethNamespace() { run("ip netns del " + name_); }  // takes the veth pair with it

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& inside() const { return inside_; }

  private:
    std::string name_;
    std::string outside_;
    std::string inside_;
    bool ok_ = false;
};

class RemoteRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!network.ok()) {
            GTEST_SKIP() << "cannot make a network namespace here";
        }
        const auto cert = files.path() / "cert.pem";
        const auto key = files.path() / "key.pem";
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

    HostSettings settings(std::string tls_name) {
        HostSettings settings;
        settings.tls_ca = files.path() / "cert.pem";
        settings.tls_name = std::move(tls_name);
        return settings;
    }

    VethNamespace network;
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
    EXPECT_TRUE(viewer.run_until([&] {
        const auto& frames = viewer.frames();
        return std::count_if(frames.begin(), frames.end(),
                             [](auto& f) { return f.decoded_width == 640; }) >= 10;
    }));
}

TEST_F(RemoteRelay, HostDoesNotTrustACertificateForAnotherName) {
    TestHost host(*relay, host_data.path(), settings("other.kestrum.test"));
    EXPECT_FALSE(host.wait_online(std::chrono::seconds(2)).has_value());
}

}  // namespace
}  // namespace kestrum::tools::testing
