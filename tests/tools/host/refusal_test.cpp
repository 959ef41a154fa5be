// A viewer turned away for too many failed passwords is told why, through a relay that passes
// a host's refusal on; a relay that does not take refusals is never sent one.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "pairing.hpp"
#include "protocol/random.hpp"
#include "session_harness.hpp"

namespace kestrum::tools::testing {
namespace {

using protocol::HostRelayMessage;
using protocol::RefuseReason;

// Reads whole messages from a blocking socket until `count` have come or the stream ends.
std::vector<HostRelayMessage> read_messages(asio::ip::tcp::socket& socket, std::size_t count) {
    protocol::HostRelayDecoder decoder;
    std::vector<HostRelayMessage> messages;
    std::array<std::uint8_t, 4096> buffer;
    while (messages.size() < count) {
        std::error_code error;
        const std::size_t n = socket.read_some(asio::buffer(buffer), error);
        if (error) {
            break;
        }
        auto fed = decoder.feed(protocol::ByteView(buffer.data(), n));
        messages.insert(messages.end(), fed.messages.begin(), fed.messages.end());
        if (fed.error) {
            break;
        }
    }
    return messages;
}

void write_message(asio::ip::tcp::socket& socket, const HostRelayMessage& message) {
    const auto frame = protocol::encode_host_relay_frame(message);
    std::error_code error;
    asio::write(socket, asio::buffer(*frame), error);
}

// A relay of the first HostHello version, as far as a host's registration goes: it goes
// straight to its challenge and takes whatever answer comes. Every wait of its thread is
// bounded, so it ends by itself whatever the host does.
class VersionOneRelay {
  public:
    VersionOneRelay() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        endpoint_ = acceptor_.local_endpoint();
        thread_ = std::thread([this] {
            pollfd ready{acceptor_.native_handle(), POLLIN, 0};
            std::error_code error;
            if (::poll(&ready, 1, 10'000) != 1) {
                return;
            }
            acceptor_.accept(socket_, error);
            if (error) {
                return;
            }
            const timeval limit{.tv_sec = 10, .tv_usec = 0};
            ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            auto hello = read_messages(socket_, 1);
            if (hello.size() != 1 || !std::holds_alternative<protocol::HostHello>(hello[0])) {
                return;
            }
            write_message(socket_, protocol::HostChallenge{protocol::random_array<32>()});
            if (read_messages(socket_, 1).size() == 1) {
                write_message(socket_, protocol::HostRegistered{7935509711});
            }
            read_messages(socket_, 1000);  // until the host closes
        });
    }
    ~VersionOneRelay() { thread_.join(); }
    asio::ip::tcp::endpoint tcp() const { return endpoint_; }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint endpoint_;
    asio::ip::tcp::socket socket_{io_};
    std::thread thread_;
};

// What the host learnt of the relay while identifying itself.
struct Learnt {
    std::uint64_t host_id = 0;
    bool keepalives = false;
    bool refusals = false;
};

// The connection is closed and gone, its tasks ended, before the io_context is.
std::optional<Learnt> connect_to(const asio::ip::tcp::endpoint& relay,
                                 const std::filesystem::path& folder) {
    HostOptions options;
    options.relay = relay;
    auto store = HostStore::open(folder);
    EXPECT_TRUE(store.has_value());
    const auto identity = protocol::Identity::generate();
    asio::io_context io;
    std::optional<Learnt> learnt;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto connected = co_await connect_host(options, identity, *store);
            EXPECT_TRUE(connected.has_value()) << connected.error();
            if (connected) {
                learnt = Learnt{connected->host_id, connected->keepalives, connected->refusals};
                connected->close();
            }
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    return learnt;
}

TEST(HostRelayVersion, OnlyARelayThatAnswersHostHelloTakesRefusals) {
    TestRelay relay;
    TempFolder with_current;
    auto current = connect_to(relay.tcp(), with_current.path());
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->keepalives);
    EXPECT_TRUE(current->refusals);

    VersionOneRelay old_relay;
    TempFolder with_old;
    auto old = connect_to(old_relay.tcp(), with_old.path());
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->keepalives);
    EXPECT_FALSE(old->refusals);
    EXPECT_EQ(old->host_id, 7935509711u);
}

// The host's side of one turned-away pairing, read from the relay's end of the stream.
TEST(TurnedAwayViewer, IsRefusedOnlyWhereTheRelayPassesRefusalsOn) {
    struct Case {
        const char* what;
        bool refusals;
        HostRelayMessage sent;
    };
    const Case cases[] = {
        {"relay takes refusals", true, protocol::Refused{RefuseReason::TooManyAttempts}},
        {"relay does not", false, protocol::PairEnd{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        asio::ip::tcp::socket host_side(io);
        host_side.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket relay_side = acceptor.accept();

        HostRelayConnection relay;
        relay.keepalives = true;
        relay.refusals = c.refusals;
        relay.writer = std::make_shared<link::RelayWriter>(
            std::make_shared<link::ByteStream>(std::move(host_side)));
        relay.inbox = std::make_shared<RelayInbox>(io, 4);

        // The relay said nothing of the viewer's source, so it is "unknown".
        GuessDelays guesses;
        for (int failure = 0; failure < 5; ++failure) {
            guesses.record_failure("unknown", GuessDelays::Clock::now());
        }
        const HostOptions options;
        const auto identity = protocol::Identity::generate();
        const std::string password = "correct horse battery";
        StopSignal stop(io.get_executor());
        HostContext context{.options = options,
                            .identity = identity,
                            .password = password,
                            .guesses = guesses,
                            .stop = stop,
                            .make_source = [] { return std::unique_ptr<VideoSource>(); }};

        std::optional<PairingEnd> end;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                end = co_await serve_viewer(relay, protocol::random_array<16>(), context);
                relay.close();
            },
            asio::detached);
        io.run_for(std::chrono::seconds(10));
        EXPECT_EQ(end, PairingEnd::Idle);
        EXPECT_EQ(read_messages(relay_side, 10), std::vector<HostRelayMessage>{c.sent});
    }
}

}  // namespace
}  // namespace kestrum::tools::testing
