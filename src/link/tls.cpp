/*
 * Builds the OpenSSL contexts for both ends of a TLS connection from PEM data. For a client,
 * tls_client_config reads the trust file and make_tls_client_config checks the server name,
 * extracts the certificates and fills the context's store with them; for a server,
 * make_tls_server_context loads a certificate chain and its key. Both limit the protocol to TLS
 * 1.2 and 1.3. Each failure comes back as TlsSetup without further detail, and exceptions from
 * creating a context are turned into the same error.
 */
#include "link/tls.hpp"

#include "link/address.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <asio/ip/address.hpp>

namespace kestrum::link {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct OpenSslFree {
    void operator()(void* memory) const { OPENSSL_free(memory); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
// For memory that OpenSSL allocated, which must go back through OPENSSL_free and not delete.
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

std::unexpected<LinkError> tls_setup() {
    return std::unexpected(LinkError::tls_setup());
}

// OpenSSL reports its failures through a thread-local queue; every entry point here leaves it
// empty so that no stale entry confuses the next caller.
struct ClearErrorsOnExit {
    // Clearing on entry matters as well: read_pem_certificates decides by the last queued error,
    // which must come from its own calls.
    ClearErrorsOnExit() { ERR_clear_error(); }
    ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// The BIO reads the caller's bytes in place, so they must outlive it. An empty view may hold a
// null pointer, which BIO_new_mem_buf rejects, so empty input gets an empty memory BIO instead.
BioPtr memory_bio(ByteView bytes) {
    if (bytes.empty()) {
        return BioPtr(BIO_new(BIO_s_mem()));
    }
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Checks the name label by label against the DNS limits of 253 characters in all and 63 per label.
// For "relay.example" the first turn takes "relay" and removes six characters, and the second
// finds no dot and ends with "example". A doubled or trailing dot produces an empty label, so
// "a..b" and "a." are refused.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::string_view last_label;
    while (true) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), is_dns_label_char)) {
            return false;
        }
        last_label = label;
        if (dot == std::string_view::npos) {
            break;
        }
        name.remove_prefix(dot + 1);
    }
    // "10.1.2" is neither an address nor a name.
    return !std::all_of(last_label.begin(), last_label.end(),
                        [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Bytes> read_whole_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return bytes;
}

bool restrict_to_tls12_and_13(SSL_CTX* context) {
    return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1;
}

}  // namespace

// Returns the DER bytes of the certificates in file order. Input without any certificate is a
// success with an empty list, which make_tls_client_config then refuses.
std::expected<std::vector<Bytes>, LinkError> read_pem_certificates(ByteView pem) {
    ClearErrorsOnExit clear_errors;
    auto bio = memory_bio(pem);
    if (!bio) {
        return tls_setup();
    }
    std::vector<Bytes> certificates;
    while (true) {
        char* raw_name = nullptr;
        char* raw_header = nullptr;
        unsigned char* raw_data = nullptr;
        long length = 0;
        const int found = PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length);
        // Ownership is taken before the result is checked, so every way out of the loop body frees
        // the three allocations.
        OpenSslPtr<char> name(raw_name);
        OpenSslPtr<char> header(raw_header);
        OpenSslPtr<unsigned char> data(raw_data);
        if (found != 1) {
            // PEM_read_bio reports the end of input as a failure too, and only the reason tells
            // them apart. With two certificates, the third call finds no start line and the loop
            // ends with both; a damaged block gives another reason and fails the whole input.
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
                break;  // no further block
            }
            return tls_setup();
        }
        // Blocks with another label, such as a private key, are skipped without an error.
        if (std::string_view(name.get()) == PEM_STRING_X509) {
            certificates.emplace_back(data.get(), data.get() + length);
        }
    }
    return certificates;
}

std::optional<ServerNameKind> classify_server_name(std::string_view name) {
    if (is_dotted_ipv4(name) || is_ipv6_text(name)) {
        return ServerNameKind::IpAddress;
    }
    if (is_dns_name(name)) {
        return ServerNameKind::Dns;
    }
    return std::nullopt;
}

std::expected<TlsClientConfig, LinkError> make_tls_client_config(std::string_view server_name,
                                                                 ByteView trust_pem) {
    const auto kind = classify_server_name(server_name);
    if (!kind) {
        return tls_setup();
    }
    auto certificates = read_pem_certificates(trust_pem);
    if (!certificates) {
        return std::unexpected(certificates.error());
    }
    // With an empty store no relay certificate could be verified, so this fails at setup and not
    // in a later handshake.
    if (certificates->empty()) {
        return tls_setup();
    }

    ClearErrorsOnExit clear_errors;
    std::shared_ptr<asio::ssl::context> context;
    try {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const std::exception&) {
        return tls_setup();
    }
    SSL_CTX* handle = context->native_handle();
    if (!restrict_to_tls12_and_13(handle)) {
        return tls_setup();
    }
    // A fresh context's store is empty and stays so: no default paths, no system store.
    X509_STORE* store = SSL_CTX_get_cert_store(handle);
    for (const auto& der : *certificates) {
        const unsigned char* cursor = der.data();
        // d2i_X509 moves cursor past the bytes it parsed. The check below wants it exactly at the
        // end, so trailing bytes after a certificate count as an error.
        X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        // The store takes its own reference to the certificate, so the local pointer can release
        // its own. One certificate that fails here fails the whole configuration.
        if (!certificate || cursor != der.data() + der.size() ||
            X509_STORE_add_cert(store, certificate.get()) != 1) {
            return tls_setup();
        }
    }
    // Every trusted certificate is an anchor of its own, root or not.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // This makes the handshake fail when the chain does not verify, but it compares no names; the
    // server name and its kind are therefore returned along with the context.
    SSL_CTX_set_verify(handle, SSL_VERIFY_PEER, nullptr);
    return TlsClientConfig{std::move(context), std::string(server_name), *kind};
}

// A missing setting and a file that cannot be opened give the same TlsSetup error.
std::expected<TlsClientConfig, LinkError> tls_client_config(const TlsTrust& trust) {
    if (!trust.server_name || !trust.ca_file) {
        return tls_setup();
    }
    const auto trust_file = read_whole_file(*trust.ca_file);
    if (!trust_file) {
        return tls_setup();
    }
    return make_tls_client_config(*trust.server_name, *trust_file);
}

// The certificate chain is loaded before the key, since the final check compares the key with the
// certificate already in the context.
std::expected<std::shared_ptr<asio::ssl::context>, LinkError> make_tls_server_context(
    ByteView certificate_chain_pem, ByteView private_key_pem) {
    ClearErrorsOnExit clear_errors;
    std::shared_ptr<asio::ssl::context> context;
    try {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    } catch (const std::exception&) {
        return tls_setup();
    }
    if (!restrict_to_tls12_and_13(context->native_handle())) {
        return tls_setup();
    }
    std::error_code error;
    context->use_certificate_chain(
        asio::buffer(certificate_chain_pem.data(), certificate_chain_pem.size()), error);
    if (error) {
        return tls_setup();
    }
    context->use_private_key(asio::buffer(private_key_pem.data(), private_key_pem.size()),
                             asio::ssl::context::pem, error);
    // A key can parse correctly and still belong to another certificate; that mismatch is reported
    // here and not at the first handshake.
    if (error || SSL_CTX_check_private_key(context->native_handle()) != 1) {
        return tls_setup();
    }
    return context;
}

}  // namespace kestrum::link
