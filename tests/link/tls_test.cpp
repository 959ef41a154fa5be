#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "link/connect.hpp"
#include "link/tls.hpp"
#include "support/environment.hpp"
#include "support/run.hpp"
#include "support/temp_file.hpp"
#include "support/test_certs.hpp"

namespace kestrum::link {
namespace {

using namespace std::chrono_literals;
using testing::IssuedCertificate;
using testing::TestCa;

// The view does not own the text. A temporary string may be passed only where the view is used up
// within the same statement.
protocol::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Created on first use and kept until the program ends, so certificates issued in different tests
// come from the same CA. The three CAs differ, which lets a test trust one and be served by
// another.
const TestCa& first_ca() {
    static const TestCa ca("Kestrum Test CA 1");
    return ca;
}
const TestCa& second_ca() {
    static const TestCa ca("Kestrum Test CA 2");
    return ca;
}
const TestCa& third_ca() {
    static const TestCa ca("Kestrum Test CA 3");
    return ca;
}

constexpr std::string_view kGreeting = "relay says hello";

// A loopback TLS server for one connection: after the handshake it writes a greeting.
class TlsServer {
  public:
    // `only_version` restricts the server to one protocol version.
    TlsServer(asio::io_context& io, const IssuedCertificate& certificate, int only_version = 0)
        : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
        auto context = make_tls_server_context(bytes_of(certificate.certificate_pem),
                                               bytes_of(certificate.private_key_pem));
        if (!context) {
            // A constructor cannot use ASSERT, which returns from the function, so a failed setup
            // is thrown instead.
            throw std::runtime_error("server context");
        }
        if (only_version != 0) {
            // Setting the lowest and the highest version to the same value leaves the handshake no
            // other choice. With 0 the context keeps its own range.
            SSL_CTX_set_min_proto_version((*context)->native_handle(), only_version);
            SSL_CTX_set_max_proto_version((*context)->native_handle(), only_version);
        }
        // The task uses this object's acceptor, so the server must stay in place until a client
        // has been accepted.
        asio::co_spawn(io, serve(std::move(*context)), asio::detached);
    }
    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  private:
    // After the accept it touches no member: socket, stream and context belong to the coroutine
    // itself.
    asio::awaitable<void> serve(std::shared_ptr<asio::ssl::context> context) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        auto stream = co_await accept_tls_stream(std::move(socket), context, 5s);
        if (stream) {
            co_await (*stream)->write_all(asio::buffer(kGreeting));
            std::array<char, 16> ignored;
            // Waiting here keeps the stream open; returning at once would drop it while the client
            // may still be reading the greeting.
            co_await (*stream)->read_some(asio::buffer(ignored));  // until the client goes
        }
    }

    asio::ip::tcp::acceptor acceptor_;
};

// Connects with the configuration and, when that works, reads the server's greeting.
std::expected<std::string, LinkError> connect_and_read(asio::io_context& io,
                                                       const asio::ip::tcp::endpoint& endpoint,
                                                       const TlsClientConfig& config) {
    // The closure lives until the whole statement ends, so its captures stay valid while run
    // drives the coroutine.
    return testing::run(io, [&]() -> asio::awaitable<std::expected<std::string, LinkError>> {
        auto stream = co_await open_tls_stream(endpoint, config);
        if (!stream) {
            co_return std::unexpected(stream.error());
        }
        // EXPECT works in a coroutine, whereas ASSERT contains a plain return, which is not
        // allowed there.
        EXPECT_TRUE((*stream)->is_tls());
        std::string greeting(kGreeting.size(), '\0');
        std::size_t have = 0;
        // A read may deliver only part of the 16 bytes, so it is repeated for the remainder. A
        // stream that ends early comes back as an error instead of a short greeting.
        while (have < greeting.size()) {
            auto [error, length] = co_await (*stream)->read_some(
                asio::buffer(greeting.data() + have, greeting.size() - have));
            if (error) {
                co_return std::unexpected(io_error(error));
            }
            have += length;
        }
        co_return greeting;
    }());
}

// Joins the certificates in the given order, as a trust file with several entries would hold them.
std::string pem_of(std::initializer_list<const TestCa*> cas) {
    std::string pem;
    for (const auto* ca : cas) {
        pem += ca->certificate_pem();
    }
    return pem;
}

TEST(TlsClient, VerifiesChainAndServerName) {
    const struct {
        const char* label;
        const TestCa* issuer;
        std::vector<std::string> dns_names;
        std::vector<std::string> ip_addresses;
        std::string trusted_pem;
        std::string server_name;
        bool accepted;
    } cases[] = {
        {"DNS name",
         &first_ca(),
         {"relay.kestrum.test"},
         {},
         pem_of({&first_ca()}),
         "relay.kestrum.test",
         true},
        {"IP address", &first_ca(), {}, {"127.0.0.1"}, pem_of({&first_ca()}), "127.0.0.1", true},
        {"IPv6 address name", &first_ca(), {}, {"::1"}, pem_of({&first_ca()}), "::1", true},
        {"wrong CA",
         &second_ca(),
         {"relay.kestrum.test"},
         {},
         pem_of({&first_ca()}),
         "relay.kestrum.test",
         false},
        {"wrong DNS name",
         &first_ca(),
         {"relay.kestrum.test"},
         {},
         pem_of({&first_ca()}),
         "other.kestrum.test",
         false},
        {"IP name against a DNS-only certificate",
         &first_ca(),
         {"relay.kestrum.test"},
         {},
         pem_of({&first_ca()}),
         "127.0.0.1",
         false},
        {"DNS name against an IP-only certificate",
         &first_ca(),
         {},
         {"127.0.0.1"},
         pem_of({&first_ca()}),
         "localhost",
         false},
        {"wrong IP address",
         &first_ca(),
         {},
         {"127.0.0.2"},
         pem_of({&first_ca()}),
         "127.0.0.1",
         false},
        {"first of three",
         &first_ca(),
         {"relay.kestrum.test"},
         {},
         pem_of({&first_ca(), &second_ca(), &third_ca()}),
         "relay.kestrum.test",
         true},
        {"second of three",
         &second_ca(),
         {"relay.kestrum.test"},
         {},
         pem_of({&first_ca(), &second_ca(), &third_ca()}),
         "relay.kestrum.test",
         true},
        {"third of three",
         &third_ca(),
         {"relay.kestrum.test"},
         {},
         pem_of({&first_ca(), &second_ca(), &third_ca()}),
         "relay.kestrum.test",
         true},
        {"two of three, not the issuer",
         &third_ca(),
         {"relay.kestrum.test"},
         {},
         pem_of({&first_ca(), &second_ca()}),
         "relay.kestrum.test",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        asio::io_context io;
        const IssuedCertificate certificate = c.issuer->issue_server(c.dns_names, c.ip_addresses);
        auto config = make_tls_client_config(c.server_name, bytes_of(c.trusted_pem));
        // The configuration is valid in the failing cases as well; their mismatch can only be
        // found once the server has presented its certificate.
        ASSERT_TRUE(config);
        TlsServer server(io, certificate);
        const auto result = connect_and_read(io, server.endpoint(), *config);
        if (c.accepted) {
            ASSERT_TRUE(result) << int(result.error().kind) << "/" << int(result.error().payload);
            EXPECT_EQ(*result, kGreeting);
        } else {
            ASSERT_FALSE(result);
            // A rejected certificate must not look like a network failure, so the error is
            // compared in full.
            EXPECT_EQ(result.error(), LinkError::tls_setup());
        }
    }
}

TEST(TlsClient, SpeaksTls12AndTls13) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        asio::io_context io;
        // One server for each version, so a client that supports only one of them fails in one of
        // the two rounds.
        TlsServer server(io, first_ca().issue_server({"relay.kestrum.test"}), version);
        auto config = make_tls_client_config("relay.kestrum.test", bytes_of(pem_of({&first_ca()})));
        ASSERT_TRUE(config);
        const auto result = connect_and_read(io, server.endpoint(), *config);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, kGreeting);
    }
}

TEST(TlsClient, HandshakeThatNeverCompletesTimesOut) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    // Declared outside the handler so that the connection stays open. If it were closed, the
    // client would meet the end of the stream instead of the time limit.
    asio::ip::tcp::socket accepted(io);
    silent.async_accept(accepted, [](const std::error_code&) {});  // then says nothing

    auto config = make_tls_client_config("relay.kestrum.test", bytes_of(pem_of({&first_ca()})));
    ASSERT_TRUE(config);
    // The TCP connect succeeds, so only the handshake limit of 200 ms can end the attempt.
    const auto result = testing::run(
        io, open_tls_stream(silent.local_endpoint(), *config, {.tls_handshake = 200ms}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LinkError::io(IoKind::TimedOut));
}

// The viewer's connecting phase waits on the stream's opening beside its stop flag, and the
// first to end cancels the other: a handshake on a server that never answers ends then, long
// before its own limit, and its socket is closed.
TEST(TlsClient, HandshakeThatNeverCompletesEndsWhenCancelled) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket accepted(io);
    silent.async_accept(accepted, [](const std::error_code&) {});  // then says nothing

    auto config = make_tls_client_config("relay.kestrum.test", bytes_of(pem_of({&first_ca()})));
    ASSERT_TRUE(config);
    auto stop_after = [](std::chrono::milliseconds wait) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
    };
    const auto began = std::chrono::steady_clock::now();
    const auto ended = testing::run(io, [&]() -> asio::awaitable<std::size_t> {
        auto first =
            co_await (open_tls_stream(silent.local_endpoint(), *config, {.tls_handshake = 30s}) ||
                      stop_after(100ms));
        co_return first.index();
    }());
    EXPECT_EQ(ended, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // the limit here is 30 s

    // The server's end reads the end of the stream (the client's hello first).
    bool closed = false;
    std::array<std::uint8_t, 4096> buffer{};
    std::function<void()> read_on = [&] {
        accepted.async_read_some(asio::buffer(buffer), [&](std::error_code error, std::size_t) {
            if (error) {
                closed = true;
            } else {
                read_on();
            }
        });
    };
    read_on();
    testing::run_until(
        io, [&] { return closed; }, 5s);
}

TEST(TlsServer, ClientThatNeverSpeaksTimesOut) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    // The system completes the connection in the listen queue, which is why connect and accept can
    // run one after the other in a single thread. The client socket stays open to the end, so the
    // server sees silence and not a close.
    client.connect(acceptor.local_endpoint());
    auto server_socket = acceptor.accept();

    const auto certificate = first_ca().issue_server({"relay.kestrum.test"});
    auto context = make_tls_server_context(bytes_of(certificate.certificate_pem),
                                           bytes_of(certificate.private_key_pem));
    ASSERT_TRUE(context);
    const auto result =
        testing::run(io, accept_tls_stream(std::move(server_socket), *context, 200ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LinkError::io(IoKind::TimedOut));
}

TEST(TlsServerContext, KeyMustMatchCertificate) {
    const auto certificate = first_ca().issue_server({"relay.kestrum.test"});
    // Same CA and same name but a certificate of its own, so the pair below can only be rejected
    // because the key does not belong to the certificate.
    const auto other = first_ca().issue_server({"relay.kestrum.test"});
    EXPECT_FALSE(make_tls_server_context(bytes_of(certificate.certificate_pem),
                                         bytes_of(other.private_key_pem)));
    EXPECT_TRUE(make_tls_server_context(bytes_of(certificate.certificate_pem),
                                        bytes_of(certificate.private_key_pem)));
}

// --- reading the trust file ---

std::string key_block() {
    return first_ca().private_key_pem();
}

TEST(PemCertificates, CertificateBlocksInFileOrderOthersSkipped) {
    // Each certificate is first read alone; the results serve as references for the mixed file
    // below.
    const auto one = read_pem_certificates(bytes_of(first_ca().certificate_pem()));
    const auto two = read_pem_certificates(bytes_of(second_ca().certificate_pem()));
    const auto three = read_pem_certificates(bytes_of(third_ca().certificate_pem()));
    ASSERT_TRUE(one && two && three);
    ASSERT_EQ(one->size(), 1u);

    // Loose text, a private key and a public key stand between the certificates. The body of the
    // public key block is not checked, because blocks of another type are skipped whole.
    const std::string mixed = "Trusted relays\n" + first_ca().certificate_pem() + key_block() +
                              "\nsome words between blocks\n" + second_ca().certificate_pem() +
                              "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" +
                              third_ca().certificate_pem() + "\ntrailing text\n";
    const auto all = read_pem_certificates(bytes_of(mixed));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // Comparing by position also pins the order, which follows the file.
    EXPECT_EQ((*all)[0], one->front());
    EXPECT_EQ((*all)[1], two->front());
    EXPECT_EQ((*all)[2], three->front());
}

TEST(PemCertificates, MalformedBlockIsTlsSetup) {
    const std::string certificate = first_ca().certificate_pem();
    // Index of the first base64 character, right behind the line break of the BEGIN line.
    const auto body_start = certificate.find('\n') + 1;
    // Cutting 30 characters removes the whole end line, which takes 25 characters and a line
    // break, along with a little of the base64 before it. The last case shows that one broken
    // block fails the whole file, so a caller does not get a shortened list of certificates.
    const std::string cases[] = {
        // no end line
        certificate.substr(0, certificate.size() - 30),
        // base64 that does not decode
        certificate.substr(0, body_start) + "!!!!not base64!!!!\n" + certificate.substr(body_start),
        // end line of another type
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n",
        // a good block followed by a broken one
        certificate + "-----BEGIN CERTIFICATE-----\nAAAA\n",
    };
    for (const auto& pem : cases) {
        const auto result = read_pem_certificates(bytes_of(pem));
        ASSERT_FALSE(result) << pem;
        EXPECT_EQ(result.error(), LinkError::tls_setup());
    }
}

TEST(TlsClientConfig, UnusableTrustFileOrNameIsTlsSetup) {
    const std::string good_pem = first_ca().certificate_pem();
    // Each row has one thing wrong: either the trust text is unusable under a good name, or the
    // name is unusable with a good certificate. The block that is not a certificate differs from
    // the malformed ones above, since its lines and base64 are in order and only its content
    // fails.
    const struct {
        const char* label;
        std::string name;
        std::string pem;
    } cases[] = {
        {"empty file", "relay.kestrum.test", ""},
        {"key only", "relay.kestrum.test", key_block()},
        {"certificate block that is not a certificate", "relay.kestrum.test",
         "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n"},
        {"empty name", "", good_pem},
        {"name with a space", "relay kestrum", good_pem},
        {"name with a scheme", "https://relay.kestrum.test", good_pem},
        {"name with a port", "relay.kestrum.test:7070", good_pem},
        {"label starting with a hyphen", "-relay.kestrum.test", good_pem},
        {"empty label", "relay..test", good_pem},
        {"numbers that are no address", "10.1.2", good_pem},
        {"address with a zone", "fe80::1%1", good_pem},
        {"address in brackets", "[::1]", good_pem},
        {"address with a leading zero", "010.0.0.1", good_pem},
        {"address part above 255", "10.0.0.256", good_pem},
        {"five address parts", "10.0.0.1.5", good_pem},
    };
    for (const auto& c : cases) {
        // These fail while the configuration is built, so a bad name is reported before there is a
        // server to talk to.
        const auto config = make_tls_client_config(c.name, bytes_of(c.pem));
        ASSERT_FALSE(config) << c.label;
        EXPECT_EQ(config.error(), LinkError::tls_setup()) << c.label;
    }
    // The counterpart to the rejected names: single labels, inner hyphens, a leading underscore
    // and plain addresses of both families have to pass, so that the name check does not become
    // too strict.
    for (const char* name : {"relay.kestrum.test", "localhost", "relay-1.example", "10.0.0.1",
                             "2001:db8::1", "_relay.example", "::ffff:10.0.0.1", "0.0.0.0"}) {
        EXPECT_TRUE(make_tls_client_config(name, bytes_of(good_pem))) << name;
    }
}

// --- trust settings ---

// Runs the TLS branch of opening a relay stream against a loopback listener and reports
// whether a TCP connection reached it.
struct TrustAttempt {
    std::expected<std::shared_ptr<ByteStream>, LinkError> result;
    // Measured only when no server was given; with a server it is simply set to true.
    bool connection_attempted;
};

// Without a certificate the target is a bare listener that merely records whether somebody
// connected. With one, the listener is closed and a real TLS server takes its place.
TrustAttempt open_with_trust(asio::io_context& io, const TlsTrust& trust,
                             const std::optional<IssuedCertificate>& server) {
    std::optional<TlsServer> tls_server;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::endpoint endpoint = listener.local_endpoint();
    if (server) {
        listener.close();
        tls_server.emplace(io, *server);
        endpoint = tls_server->endpoint();
    }
    // open_trusted_stream is called directly because the address is loopback, for which
    // open_client_stream would choose plain TCP.
    auto result = testing::run(io, open_trusted_stream(endpoint, trust));
    bool attempted = server.has_value();
    if (!server) {
        // The system queues a connection even though nobody has accepted it, so a later accept
        // still finds it. Non-blocking mode makes the accept return an error at once when the
        // queue is empty, instead of hanging in the case the test hopes for.
        listener.non_blocking(true);
        std::error_code error;
        asio::ip::tcp::socket peer(io);
        listener.accept(peer, error);
        attempted = !error;
    }
    return {std::move(result), attempted};
}

TEST(TlsTrustSettings, MissingOrUnusableSettingsFailBeforeAnyConnection) {
    const testing::TempFile trust(first_ca().certificate_pem());
    const testing::TempFile empty("");
    const std::string missing_path = trust.utf8_path() + ".missing";
    // The last row pairs a usable trust file with a name that contains spaces, so the name alone
    // has to stop the attempt.
    const struct {
        const char* label;
        std::optional<std::string> name;
        std::optional<std::string> ca;
    } cases[] = {
        {"both unset", std::nullopt, std::nullopt},
        {"name unset", std::nullopt, trust.utf8_path()},
        {"trust file unset", "relay.kestrum.test", std::nullopt},
        {"trust file missing", "relay.kestrum.test", missing_path},
        {"trust file empty", "relay.kestrum.test", empty.utf8_path()},
        {"name unusable", "relay kestrum test", trust.utf8_path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TlsTrust trust_settings{c.name, std::nullopt};
        if (c.ca) {
            // The text is UTF-8 and is passed as char8_t to say so. A path built from plain char
            // would be read in the system's own encoding, which on Windows need not be UTF-8.
            trust_settings.ca_file =
                std::filesystem::path(std::u8string(c.ca->begin(), c.ca->end()));
        }
        asio::io_context io;
        const auto attempt = open_with_trust(io, trust_settings, std::nullopt);
        ASSERT_FALSE(attempt.result);
        EXPECT_EQ(attempt.result.error(), LinkError::tls_setup());
        // The error alone would not show when the attempt stopped; this proves that the settings
        // were checked before the relay was contacted.
        EXPECT_FALSE(attempt.connection_attempted);
    }
}

TEST(TlsTrustSettings, UsableSettingsReachTheRelay) {
    const testing::TempFile trust(first_ca().certificate_pem());
    const TlsTrust settings{"relay.kestrum.test", trust.path()};
    asio::io_context io;
    // The certificate carries the name from the settings and comes from the CA in the trust file,
    // so the handshake can succeed.
    const auto attempt =
        open_with_trust(io, settings, first_ca().issue_server({"relay.kestrum.test"}));
    ASSERT_TRUE(attempt.result);
    EXPECT_TRUE((*attempt.result)->is_tls());
}

TEST(TlsTrustSettings, LoopbackRelayIgnoresTheTrustSettings) {
    asio::io_context io;
    // Nobody accepts or answers here. A plain connect still completes through the listen queue,
    // while a TLS handshake would get no reply.
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    // Both trust settings are empty, which open_trusted_stream rejects with tls_setup, so success
    // shows that the loopback address bypassed them.
    const auto result = testing::run(io, open_client_stream(listener.local_endpoint(), TlsTrust{}));
    ASSERT_TRUE(result);
    EXPECT_FALSE((*result)->is_tls());
}

}  // namespace
}  // namespace kestrum::link
