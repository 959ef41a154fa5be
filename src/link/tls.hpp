#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ssl/context.hpp>

#include "link/error.hpp"
#include "link/settings.hpp"
#include "protocol/buf.hpp"

namespace kestrum::link {

using protocol::Bytes;
using protocol::ByteView;

enum class ServerNameKind : std::uint8_t { Dns, IpAddress };

// What a TLS client checks the server against: the trusted certificates (and nothing else) and
// the name the server's certificate must carry.
struct TlsClientConfig {
    std::shared_ptr<asio::ssl::context> context;
    std::string server_name;
    ServerNameKind server_name_kind = ServerNameKind::Dns;
};

// The DER bytes of every CERTIFICATE block of a PEM text, in file order. Blocks of other types
// are skipped, as is text outside blocks; a malformed block is TlsSetup.
std::expected<std::vector<Bytes>, LinkError> read_pem_certificates(ByteView pem);

// A DNS name or an IP address written as text; anything else is not a server name.
std::optional<ServerNameKind> classify_server_name(std::string_view name);

// TLS 1.2 and 1.3 with the library's default suites and groups, trusting exactly the
// certificates of the PEM text. A file without any certificate is TlsSetup.
std::expected<TlsClientConfig, LinkError> make_tls_client_config(std::string_view server_name,
                                                                 ByteView trust_pem);

// The same from the trust settings, reading the file they name; a setting that is missing is
// TlsSetup.
std::expected<TlsClientConfig, LinkError> tls_client_config(const TlsTrust& trust);

// For servers: TLS 1.2 and 1.3 with a certificate chain (leaf first) and its private key.
std::expected<std::shared_ptr<asio::ssl::context>, LinkError> make_tls_server_context(
    ByteView certificate_chain_pem, ByteView private_key_pem);

}  // namespace kestrum::link
