/*
 * Makes a self-signed CA and server certificates signed by it, using OpenSSL and wholly in memory.
 * Both kinds start in new_certificate, which leaves out issuer, extensions and signature; the
 * callers add these in that order, because the signature covers the rest. The results are then
 * turned into PEM text. The CA keeps its key for later signing, while a server's key leaves only
 * as text.
 */
#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kestrum::testing {
namespace {

// The three deleters let unique_ptr release OpenSSL objects, also when check throws halfway
// through.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The memory belongs to the BIO and carries no terminator, so it is copied by length before the
// BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string certificate_text(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    return bio_text(bio.get());
}

std::string key_text(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    return bio_text(bio.get());
}

// Builds one extension from OpenSSL's text syntax. The context names both certificates because
// "hash" and "keyid:always" are computed from them: the subject's public key must already be set
// for the first, and the issuer needs its own key identifier for the second.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // The certificate takes a copy, placed last by -1, so the extension made here still has to be
    // freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

CertPtr new_certificate(const std::string& common_name, EVP_PKEY* key) {
    CertPtr certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the DER integer fits in 16 bytes: a first byte of 0xF3 becomes 0x73,
    // which needs no extra zero byte to stay positive.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Valid from an hour ago, which tolerates small clock differences, until seven days (604800
    // seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    // This points into the certificate, so adding the entry changes its subject directly.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return certificate;
}

}  // namespace

struct TestCa::Impl {
    KeyPtr key;
    CertPtr certificate;
    std::string certificate_pem;
    std::string private_key_pem;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    impl_->certificate = new_certificate(common_name, impl_->key.get());
    X509* certificate = impl_->certificate.get();
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    add_extension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The authority key identifier of each issued certificate is taken from this one.
    add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
    check(X509_sign(certificate, impl_->key.get(), EVP_sha256()) > 0, "CA signature");
    impl_->certificate_pem = certificate_text(certificate);
    impl_->private_key_pem = key_text(impl_->key.get());
}

// Defaulted here, where Impl is complete, because unique_ptr must be able to delete it. A
// moved-from TestCa holds a null pointer, so its accessors and issue_server must not be called
// until it is assigned again.
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

const std::string& TestCa::certificate_pem() const {
    return impl_->certificate_pem;
}
const std::string& TestCa::private_key_pem() const {
    return impl_->private_key_pem;
}

IssuedCertificate TestCa::issue_server(const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& ip_addresses) const {
    KeyPtr key = new_key();
    // At least one of the two lists must hold an entry, since front() needs one; the first DNS
    // name wins over the first IP address.
    const std::string common_name = dns_names.empty() ? ip_addresses.front() : dns_names.front();
    CertPtr certificate = new_certificate(common_name, key.get());
    X509* issuer = impl_->certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer));
    std::string names;
    for (const auto& dns : dns_names) {
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const auto& ip : ip_addresses) {
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    add_extension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
    add_extension(certificate.get(), issuer, NID_subject_alt_name, names);
    add_extension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always");
    // Signed with the CA's key, not the new one; the server's own key is only returned to the
    // caller.
    check(X509_sign(certificate.get(), impl_->key.get(), EVP_sha256()) > 0, "signature");
    return {certificate_text(certificate.get()), key_text(key.get())};
}

}  // namespace kestrum::testing
