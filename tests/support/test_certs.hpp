#pragma once

// Certificates made at test time: a CA and server certificates it issues, as PEM text.

#include <memory>
#include <string>
#include <vector>

namespace kestrum::testing {

struct IssuedCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

class TestCa {
  public:
    explicit TestCa(const std::string& common_name);
    TestCa(TestCa&&) noexcept;
    TestCa& operator=(TestCa&&) noexcept;
    ~TestCa();

    const std::string& certificate_pem() const;
    const std::string& private_key_pem() const;

    // A server certificate with the given DNS names and IP addresses (text) as its subject
    // alternative names.
    IssuedCertificate issue_server(const std::vector<std::string>& dns_names,
                                   const std::vector<std::string>& ip_addresses = {}) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrum::testing
