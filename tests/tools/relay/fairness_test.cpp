// Floods from a few source addresses must not keep others out: each address, and each /24,
// gets a share of the connections that have not authenticated yet, idle hosts count against a
// per-address cap, and the greediest address is shed to make room. All sources are loopback
// addresses 127.0.0.x.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "relay/admission.hpp"
#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

using namespace std::chrono_literals;
using protocol::RefuseReason;

std::string source(int n) {
    return "127.0.0." + std::to_string(n);
}

asio::ip::address address(int n) {
    return asio::ip::make_address(source(n));
}

TEST(Admission, GreediestAddressIsShedForANewcomer) {
    Admission admission(
        {.max_connections = 6, .pending_per_address = 4, .pending_per_network = 64});
    Admission::Id next = 1;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(admission.admit(next++, address(2)).admitted);
    }
    // Its own share is used up, however much room is left.
    EXPECT_FALSE(admission.admit(next++, address(2)).admitted);
    EXPECT_TRUE(admission.admit(next++, address(3)).admitted);
    EXPECT_TRUE(admission.admit(next++, address(3)).admitted);

    // Full: a third address takes the oldest slot of the address holding the most.
    auto decision = admission.admit(next++, address(4));
    EXPECT_TRUE(decision.admitted);
    EXPECT_EQ(decision.shed, Admission::Id{1});
    EXPECT_EQ(admission.pending_of(address(2)), 3u);
    EXPECT_EQ(admission.held(), 6u);

    // Paired connections are never shed; with only equal shares left the newcomer waits.
    for (Admission::Id id : {2, 3, 4, 6, 7}) {
        admission.set_kind(id, Admission::Kind::Busy);
    }
    decision = admission.admit(next++, address(5));
    EXPECT_FALSE(decision.admitted);
    EXPECT_FALSE(decision.shed);
}

TEST(Admission, NetworkShareAndHostCap) {
    Admission admission({.max_connections = 100,
                         .pending_per_address = 8,
                         .pending_per_network = 4,
                         .hosts_per_address = 2});
    // IPv4 networks are /24s, IPv6 ones /64s; a mapped IPv4 address is IPv4.
    EXPECT_EQ(network_of(address(7)), network_of(asio::ip::make_address("127.0.0.200")));
    EXPECT_NE(network_of(address(7)), network_of(asio::ip::make_address("127.0.1.7")));
    EXPECT_EQ(network_of(asio::ip::make_address("2001:db8::1")),
              network_of(asio::ip::make_address("2001:db8::ffff:1")));
    EXPECT_EQ(network_of(asio::ip::make_address("::ffff:10.1.2.3")),
              network_of(asio::ip::make_address("10.1.2.99")));

    for (Admission::Id id = 1; id <= 4; ++id) {
        EXPECT_TRUE(admission.admit(id, address(2)).admitted);
    }
    // The network is full: a newcomer from it sheds the address holding most of it.
    auto decision = admission.admit(5, address(3));
    EXPECT_TRUE(decision.admitted);
    EXPECT_EQ(decision.shed, Admission::Id{1});
    // Another network is not affected.
    decision = admission.admit(6, asio::ip::make_address("127.0.1.2"));
    EXPECT_TRUE(decision.admitted);
    EXPECT_FALSE(decision.shed);

    EXPECT_TRUE(admission.become_host(2));
    EXPECT_TRUE(admission.become_host(3));
    EXPECT_FALSE(admission.become_host(4));
    admission.release(2);
    admission.release(2);
    EXPECT_TRUE(admission.become_host(4));
    EXPECT_EQ(admission.hosts_of(address(2)), 2u);
}

class RelayFairness : public ::testing::Test {
  protected:
    static RelayConfig config_for(const std::filesystem::path& dir) {
        auto config = test_config(dir);
        config.max_connections = 24;
        config.pending_per_address = 6;
        config.pending_per_network = 64;
        config.hosts_per_address = 3;
        config.connect_limit = 100;
        return config;
    }

    // A connection that stays silent; null when the relay closed it at once.
    std::unique_ptr<StreamClient> silent(int from) {
        return std::make_unique<StreamClient>(relay.tcp(), 0, source(from));
    }

    TempDir dir;
    RunningRelay relay{config_for(dir.path())};
};

TEST_F(RelayFairness, SilentFloodFromFewAddressesLeavesRoomForOthers) {
    HostClient host(relay.tcp(), protocol::Identity::generate(), source(1));
    const std::uint64_t host_id = host.registered_id();

    // Five addresses try ten each: each gets its share of six, the cap (24) is full.
    std::vector<std::unique_ptr<StreamClient>> flood;
    for (int from = 2; from <= 6; ++from) {
        for (int i = 0; i < 10; ++i) {
            flood.push_back(silent(from));
        }
    }
    ASSERT_TRUE(eventually([&] { return relay.stats().open_connections >= 24; }));

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto viewer = connect_viewer(relay.tcp(), host_id, source(100 + round));
        ASSERT_NO_THROW(pair_viewer(*viewer, host));
        viewer->close();
        ASSERT_EQ(host.stream.receive(), RelayMessage(protocol::PairEnd{}));
    }
    EXPECT_GE(relay.stats().shed_connections, 4u);
}

TEST_F(RelayFairness, IdleHostsAreCappedPerAddressAndShedBeforePairs) {
    HostClient owner(relay.tcp(), protocol::Identity::generate(), source(1));
    const std::uint64_t owner_id = owner.registered_id();
    auto first_viewer = connect_viewer(relay.tcp(), owner_id, source(50));
    pair_viewer(*first_viewer, owner);

    std::vector<std::unique_ptr<HostClient>> hosts;
    int refused = 0;
    for (int from = 2; from <= 9; ++from) {
        for (int i = 0; i < 4; ++i) {
            auto host = std::make_unique<HostClient>(relay.tcp(), protocol::Identity::generate(),
                                                     source(from));
            try {
                auto reply = host->register_anew();
                if (reply == RelayMessage(protocol::Refused{RefuseReason::TooManyAttempts})) {
                    ++refused;
                } else if (std::holds_alternative<protocol::HostRegistered>(reply)) {
                    hosts.push_back(std::move(host));
                }
            } catch (const std::runtime_error&) {
                // Closed on arrival: the cap was full of equal shares.
            }
        }
    }
    // Three hosts an address: every fourth one before the cap filled was refused.
    EXPECT_GE(refused, 7);

    // The pair stays; another viewer and another host still get in.
    const protocol::Data ping{{1, 2, 3}};
    first_viewer->send(ping);
    EXPECT_EQ(owner.stream.receive(), RelayMessage(ping));
    HostClient second(relay.tcp(), protocol::Identity::generate(), source(60));
    const std::uint64_t second_id = second.registered_id();
    auto viewer = connect_viewer(relay.tcp(), second_id, source(61));
    EXPECT_NO_THROW(pair_viewer(*viewer, second));
}

TEST(RelayLimits, RefusedConnectionsFreeTheirSlotAtOnce) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.max_connections = 2;
    RunningRelay relay(config);
    StreamClient first(relay.tcp());
    StreamClient garbage(relay.tcp(), 0, source(2));
    garbage.send_raw(Bytes{0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(garbage.receive(), RelayMessage(protocol::Refused{RefuseReason::Rejected}));
    // `garbage` lingers, unread and unclosed, but no longer holds a slot.
    StreamClient third(relay.tcp(), 0, source(3));
    third.send(protocol::Hello{protocol::Role::Host});
    EXPECT_TRUE(std::holds_alternative<protocol::HostChallenge>(*third.receive()));
}

TEST(RelayLimits, HelloTrickledByteByByteStillMeetsOneLimit) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.hello_timeout = 400ms;
    config.answer_timeout = 400ms;
    RunningRelay relay(config);

    // A frame of 1000 bytes, one byte every 50 ms: it would take 50 s.
    StreamClient client(relay.tcp());
    client.send_raw(Bytes{0, 0, 0x03, 0xe8, 1});
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        pollfd readable{client.fd(), POLLIN, 0};
        if (::poll(&readable, 1, 50) > 0) {
            closed = true;
            break;
        }
        std::uint8_t byte = 0;
        closed = ::send(client.fd(), &byte, 1, MSG_NOSIGNAL) != 1;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(client.wait_closed());
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
