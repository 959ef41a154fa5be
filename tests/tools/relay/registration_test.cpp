/*
 * Tests how a host obtains an ID, proves it and keeps it. The host says Hello, gets a challenge
 * and signs it, either to register its key or to resume an ID it already has. HostClient does this
 * for the valid cases, while most of the failing ones build their messages by hand. The tests
 * expect an ID to belong to one key, to survive a restart through the data folder and to move to
 * the newest connection that proves it. The last ones look at the registry file and at the
 * permissions of the folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

using protocol::RefuseReason;

// Gives the refusal the type that receive and the HostClient methods return, so the two can be
// compared directly.
RelayMessage refused(RefuseReason reason) {
    return protocol::Refused{reason};
}

TEST(RelayRegistration, NewHostGetsValidIdAndKeepsItAcrossRestart) {
    TempDir dir;
    auto identity = protocol::Identity::generate();
    std::uint64_t host_id = 0;
    {
        // The inner scope ends both host and relay before the second relay starts on the same
        // folder, so the ID can only come from what was stored there.
        RunningRelay relay(test_config(dir.path()));
        HostClient host(relay.tcp(), identity);
        host_id = host.registered_id();
        EXPECT_TRUE(protocol::is_valid_host_id(host_id));
    }
    RunningRelay restarted(test_config(dir.path()));
    HostClient host(restarted.tcp(), identity);
    EXPECT_EQ(host.resume(host_id), RelayMessage(protocol::HostRegistered{host_id}));

    // Online again under its old ID: a viewer gets through.
    auto viewer = connect_viewer(restarted.tcp(), host_id);
    EXPECT_NO_THROW(pair_viewer(*viewer, host));
}

TEST(RelayRegistration, EachKeyGetsItsOwnIdAndKeepsItWhenRegisteringAgain) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    auto identity = protocol::Identity::generate();
    HostClient first(relay.tcp(), identity);
    HostClient other(relay.tcp());
    const std::uint64_t first_id = first.registered_id();
    EXPECT_NE(first_id, other.registered_id());

    // The same key again: the same ID, and this connection replaces the first.
    HostClient again(relay.tcp(), identity);
    EXPECT_EQ(again.registered_id(), first_id);
    // Once the first connection is closed, the viewer below can only be paired with the new one.
    EXPECT_TRUE(first.stream.wait_closed());
    auto viewer = connect_viewer(relay.tcp(), first_id);
    EXPECT_NO_THROW(pair_viewer(*viewer, again));
}

TEST(RelayRegistration, ResumeThatDoesNotProveTheIdIsRefused) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    HostClient owner(relay.tcp());
    const std::uint64_t host_id = owner.registered_id();
    const auto other_key = protocol::Identity::generate();

    struct Case {
        const char* name;
        // Each attempt returns the relay's reply. It is handed a new connection that holds the
        // owner's identity; the first case leaves that unused and opens its own with another key.
        std::function<RelayMessage(HostClient&)> attempt;
    };
    const Case cases[] = {
        {"another key",
         [&](HostClient&) {
             // Signs the right challenge for the right ID, so the key is the only thing that is
             // wrong.
             HostClient impostor(relay.tcp(), other_key);
             auto reply = impostor.resume(host_id);
             EXPECT_TRUE(impostor.stream.wait_closed());
             return reply;
         }},
        {"unknown id",
         [&](HostClient& host) {
             // Picks an ID that differs from the owner's: 1234567890, or 1234567891 should the
             // relay have given out the first.
             return host.resume(host_id == 1234567890 ? 1234567891 : 1234567890);
         }},
        {"owner's key, signature over another challenge",
         [&](HostClient& host) {
             host.stream.send(protocol::Hello{protocol::Role::Host});
             (void)host.stream.receive();
             // The relay's own challenge was read and thrown away above; the proof is made over
             // this array instead, as if it came from another connection.
             std::array<std::uint8_t, 32> stale{};
             host.stream.send(
                 protocol::HostResume{host_id, host.identity.public_key(),
                                      host.identity.sign(protocol::resume_proof(host_id, stale))});
             return *host.stream.receive();
         }},
        {"owner's key, registration signature",
         [&](HostClient& host) {
             host.stream.send(protocol::Hello{protocol::Role::Host});
             auto challenge = std::get<protocol::HostChallenge>(*host.stream.receive()).challenge;
             // Key and challenge are right here, but the signed text is the one for registering. A
             // signature made for one purpose must not serve for the other.
             host.stream.send(
                 protocol::HostResume{host_id, host.identity.public_key(),
                                      host.identity.sign(protocol::register_proof(challenge))});
             return *host.stream.receive();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostClient host(relay.tcp(), owner.identity);
        EXPECT_EQ(c.attempt(host), refused(RefuseReason::ResumeFailed));
    }

    // The owner's registration was not disturbed.
    auto viewer = connect_viewer(relay.tcp(), host_id);
    // pair_viewer reads from the owner's first connection, so this works only if none of the
    // attempts replaced or closed it.
    EXPECT_NO_THROW(pair_viewer(*viewer, owner));
}

TEST(RelayRegistration, RegistrationWithBadSignatureIsRejected) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    HostClient host(relay.tcp());
    host.stream.send(protocol::Hello{protocol::Role::Host});
    auto challenge = std::get<protocol::HostChallenge>(*host.stream.receive()).challenge;
    auto signature = host.identity.sign(protocol::register_proof(challenge));
    // Changes a single bit of a valid signature, so nothing but the signature check can fail.
    signature[5] ^= 1;
    host.stream.send(protocol::HostRegister{host.identity.public_key(), signature});
    EXPECT_EQ(*host.stream.receive(), refused(RefuseReason::Rejected));
    EXPECT_TRUE(host.stream.wait_closed());
}

TEST(RelayRegistration, EachChallengeIsFresh) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    StreamClient first(relay.tcp());
    StreamClient second(relay.tcp());
    first.send(protocol::Hello{protocol::Role::Host});
    second.send(protocol::Hello{protocol::Role::Host});
    // Compares the whole replies. If a challenge came twice, a signature made on one connection
    // would also pass on another.
    EXPECT_NE(*first.receive(), *second.receive());
}

TEST(RelayRegistration, ResumingALiveIdReplacesTheOldConnectionAndEndsItsPairing) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    HostClient old_host(relay.tcp());
    const std::uint64_t host_id = old_host.registered_id();
    auto viewer = connect_viewer(relay.tcp(), host_id);
    pair_viewer(*viewer, old_host);

    // The same identity on a second connection, while the first is live and paired.
    HostClient new_host(relay.tcp(), old_host.identity);
    EXPECT_EQ(new_host.resume(host_id), RelayMessage(protocol::HostRegistered{host_id}));
    EXPECT_TRUE(old_host.stream.wait_closed());
    // The viewer is cut off and not handed over to the new connection, so a viewer has to connect
    // again to reach the host.
    EXPECT_TRUE(viewer->wait_closed());

    auto next_viewer = connect_viewer(relay.tcp(), host_id);
    EXPECT_NO_THROW(pair_viewer(*next_viewer, new_host));
}

TEST(RelayRegistration, RegistrationsAreRateLimitedPerAddress) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.connect_limit = 2;
    config.connect_window = std::chrono::hours(1);
    RunningRelay relay(config);
    // Every round opens a new connection, so the count has to be kept by address. With a limit of
    // two, the third registration is the first one refused.
    for (int i = 0; i < 2; ++i) {
        HostClient host(relay.tcp());
        EXPECT_TRUE(std::holds_alternative<protocol::HostRegistered>(host.register_anew()));
    }
    HostClient host(relay.tcp());
    EXPECT_EQ(host.register_anew(), refused(RefuseReason::TooManyAttempts));
}

TEST(RelayRegistration, UnreadableRegistryStopsTheStart) {
    TempDir dir;
    auto config = test_config(dir.path());
    std::filesystem::create_directories(config.data_dir);
    // The ID has the right form but the key does not. The error must name the file and the line,
    // here hosts.txt:1.
    std::ofstream(config.data_dir / "hosts.txt") << "1234567890 not-a-key\n";
    asio::io_context io;
    // Calls create directly, because RunningRelay would turn the error into an exception.
    auto server = RelayServer::create(io, config);
    ASSERT_FALSE(server.has_value());
    EXPECT_NE(server.error().find("hosts.txt:1"), std::string::npos) << server.error();
}

TEST(RelayRegistration, DataFolderIsPrivate) {
    TempDir dir;
    auto config = test_config(dir.path());
    // Neither level exists yet, so the relay has to create both folders itself.
    config.data_dir = dir.path() / "a" / "b";
    {
        RunningRelay relay(config);
        // Registering a host gives the relay an entry to store, so the loop below has a file to
        // look at.
        HostClient(relay.tcp()).registered_id();
    }
    auto folder = std::filesystem::status(config.data_dir).permissions();
    // The folder must have exactly the owner's read, write and search bits, 0700. For the files
    // only the bits of group and others are checked, and those must be clear.
    EXPECT_EQ(folder & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    for (const auto& entry : std::filesystem::directory_iterator(config.data_dir)) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(entry.status().permissions() & (std::filesystem::perms::group_all |
                                                  std::filesystem::perms::others_all),
                  std::filesystem::perms::none);
    }
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
