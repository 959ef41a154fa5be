/*
 * Checks that host keys and their IDs survive on disk through reopening, expiry and the import of
 * an older text list, and that a running relay limits how many new IDs one address can get. The
 * directory tests open a temporary folder, let the directory go out of scope and open the folder
 * again, so the second instance has to rely on what was stored. The last test goes through real
 * sockets instead, where the budget is seen as a refusal.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "relay/host_directory.hpp"
#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = HostDirectory::Clock;

// Fills every byte with one value, which makes keys easy to tell apart and to match with hex text:
// key(0xaa) is what 64 letters "a" decode to.
protocol::PublicKey key(std::uint8_t fill) {
    protocol::PublicKey out;
    out.fill(fill);
    return out;
}

TEST(HostDirectory, KeysKeepTheirIdsAndUnseenOnesExpire) {
    TempDir dir;
    const auto start = Clock::now();
    std::uint64_t kept_id = 0;
    std::uint64_t stale_id = 0;
    {
        auto directory = open_host_directory(dir.path());
        ASSERT_TRUE(directory) << directory.error();
        auto kept = (*directory)->register_key(key(1), start - 40 * 24h);
        auto stale = (*directory)->register_key(key(2), start - 40 * 24h);
        ASSERT_TRUE(kept && stale);
        EXPECT_TRUE(kept->fresh);
        kept_id = kept->host_id;
        stale_id = stale->host_id;
        EXPECT_NE(kept_id, stale_id);

        // Registering a known key returns its old ID and also moves its last-seen time from 40
        // days ago to start, which is what saves it from the expiry below.
        auto again = (*directory)->register_key(key(1), start);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->host_id, kept_id);
        EXPECT_FALSE(again->fresh);
        EXPECT_EQ(*(*directory)->id_of(key(1)), kept_id);
    }
    auto directory = open_host_directory(dir.path());
    ASSERT_TRUE(directory) << directory.error();
    EXPECT_EQ(*(*directory)->size(), 2u);
    // The cutoff lies 30 days before start: key 1 was seen at start and stays, key 2 was last seen
    // 40 days before and goes, so one entry is removed.
    EXPECT_EQ(*(*directory)->expire(start - 30 * 24h), 1u);
    EXPECT_EQ(*(*directory)->key_of(kept_id), key(1));
    // The lookup itself succeeds and holds an empty optional: an unknown ID is not an error.
    EXPECT_EQ(*(*directory)->key_of(stale_id), std::nullopt);
}

TEST(HostDirectory, EarlierListIsImportedOnceWithEveryIdOfAKey) {
    TempDir dir;
    const std::string hex_a(64, 'a');
    {
        // The inner scope closes the stream, so the whole list is on disk before the directory
        // opens the folder.
        std::ofstream list(dir.path() / "hosts.txt");
        list << "# kestrum-relay registered hosts: host-id public-key (hex)\n"
             << "1234567890 " << hex_a << "\n"
             << "2345678901 " << hex_a << "\n"
             << "3456789012 " << std::string(64, 'b') << "\n";
    }
    {
        auto directory = open_host_directory(dir.path());
        ASSERT_TRUE(directory) << directory.error();
        EXPECT_EQ(*(*directory)->size(), 3u);
        EXPECT_EQ(*(*directory)->key_of(1234567890), key(0xaa));
        EXPECT_EQ(*(*directory)->key_of(2345678901), key(0xaa));
        EXPECT_TRUE((*directory)->expire(Clock::now() - 24h));
        EXPECT_EQ(*(*directory)->size(), 3u);  // counted as seen when imported
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "hosts.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "hosts.txt.imported"));
    // A later start does not import again, nor lose anything.
    std::ofstream(dir.path() / "hosts.txt.imported") << "nonsense\n";
    auto directory = open_host_directory(dir.path());
    ASSERT_TRUE(directory) << directory.error();
    EXPECT_EQ(*(*directory)->size(), 3u);
}

TEST(RelayRegistration, NewIdsPerAddressAndDayAreBudgeted) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.registrations_per_day = 2;
    RunningRelay relay(config);
    auto known = protocol::Identity::generate();
    // These two registrations use up the budget of 2. Both clients are temporaries that disconnect
    // at the end of their statement, so the refusal that follows shows that closing a connection
    // gives nothing back.
    HostClient(relay.tcp(), known).registered_id();
    HostClient(relay.tcp()).registered_id();
    HostClient over(relay.tcp());
    EXPECT_EQ(over.register_anew(),
              RelayMessage(protocol::Refused{protocol::RefuseReason::TooManyAttempts}));
    // A key that has its ID already costs nothing, and other addresses have their own budget.
    HostClient returning(relay.tcp(), known);
    EXPECT_TRUE(std::holds_alternative<protocol::HostRegistered>(returning.register_anew()));
    // Binding to another loopback address lets one machine appear as a second source.
    HostClient elsewhere(relay.tcp(), protocol::Identity::generate(), "127.0.0.9");
    EXPECT_TRUE(std::holds_alternative<protocol::HostRegistered>(elsewhere.register_anew()));
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
