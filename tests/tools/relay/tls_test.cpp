/*
 * Checks the relay's TLS side with a real OpenSSL client: which protocol versions it serves, and
 * that it will not start with a key that does not fit its certificate. Each test makes throwaway
 * certificates in its own folder and puts them in the configuration before the relay is created.
 * The client trusts exactly that certificate file, connects plain TCP in its constructor and
 * leaves the handshake to the test, which inspects the error.
 */
#include <gtest/gtest.h>

#include <asio/ssl.hpp>
#include <cstdlib>

#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

// A self-signed certificate for "relay.test" made with the openssl command.
TlsFiles make_certificate(const std::filesystem::path& dir) {
    // The file names are fixed, so a second call with the same folder overwrites the first pair.
    TlsFiles files{dir / "cert.pem", dir / "key.pem"};
    // -nodes leaves the key without a passphrase, so nothing prompts for one. The openssl command
    // must be on the path.
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=relay.test -addext subjectAltName=DNS:relay.test -keyout '" +
        files.private_key.string() + "' -out '" + files.certificate_chain.string() +
        "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl req failed");
    }
    return files;
}

struct TlsClient {
    TlsClient(const asio::ip::tcp::endpoint& relay, const std::filesystem::path& trust, int version)
        : context(asio::ssl::context::tls_client), stream(io, context) {
        // The certificate is self-signed, so it serves as its own trust root.
        context.load_verify_file(trust.string());
        context.set_verify_mode(asio::ssl::verify_peer);
        // The stream's SSL object exists already, so the limits go on it rather than the
        // context. Security level 0 lets the client offer old versions at all.
        SSL_set_security_level(stream.native_handle(), 0);
        // Equal lower and upper limits pin the client to one version, so the handshake either uses
        // it or fails.
        SSL_set_min_proto_version(stream.native_handle(), version);
        SSL_set_max_proto_version(stream.native_handle(), version);
        SSL_set_tlsext_host_name(stream.native_handle(), "relay.test");
        stream.set_verify_callback(asio::ssl::host_name_verification("relay.test"));
        stream.next_layer().connect(relay);
    }

    // The order of these members matters: the stream refers to both io and context, so it must be
    // built last and destroyed first.
    asio::io_context io;
    asio::ssl::context context;
    asio::ssl::stream<asio::ip::tcp::socket> stream;
};

TEST(RelayTls, ServesTls12And13AndRefusesOlder) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.tls = make_certificate(dir.path());
    RunningRelay relay(config);

    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TlsClient client(relay.tcp(), config.tls->certificate_chain, version);
        std::error_code error;
        client.stream.handshake(asio::ssl::stream_base::client, error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(SSL_version(client.stream.native_handle()), version);

        auto hello = *protocol::encode_relay_frame(protocol::Hello{protocol::Role::Host});
        asio::write(client.stream, asio::buffer(hello), error);
        ASSERT_FALSE(error);
        // Four length bytes, then 33 counted by the length: the tag at index 4 and 32 bytes of
        // payload. The read waits for all 37.
        std::array<std::uint8_t, 4 + 33> challenge;
        asio::read(client.stream, asio::buffer(challenge), error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(challenge[4], 2);  // HostChallenge
    }

    TlsClient old(relay.tcp(), config.tls->certificate_chain, TLS1_1_VERSION);
    std::error_code error;
    old.stream.handshake(asio::ssl::stream_base::client, error);
    EXPECT_TRUE(error);
}

TEST(RelayTls, MismatchedKeyStopsTheStart) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "one");
    std::filesystem::create_directories(dir.path() / "two");
    // Separate folders keep the two pairs apart; each is valid alone, and only the mix of one's
    // certificate with two's key is wrong.
    auto one = make_certificate(dir.path() / "one");
    auto two = make_certificate(dir.path() / "two");
    auto config = test_config(dir.path());
    config.tls = TlsFiles{one.certificate_chain, two.private_key};
    asio::io_context io;
    // The io_context is never run: the mismatch has to show up in create() itself, before any
    // client could connect.
    EXPECT_FALSE(RelayServer::create(io, config).has_value());
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
