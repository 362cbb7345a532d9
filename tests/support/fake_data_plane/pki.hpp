#pragma once
// A throw-away certificate authority and a server certificate it signed, made with
// the OpenSSL API, for TLS tests.
#include <string>
#include <vector>

namespace velmor::testing::fake {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// `hosts` become the certificate's subject alternative names: IP addresses as IP
// entries, everything else as DNS entries. Throws on an OpenSSL failure.
TestPki make_test_pki(const std::vector<std::string>& hosts);

}  // namespace velmor::testing::fake
