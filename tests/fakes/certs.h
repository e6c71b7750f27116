// A throw-away certificate authority with server and client certificates, made with the
// openssl command for tests that speak TLS to the fakes.
#pragma once

#include <filesystem>
#include <string>

namespace zorv::testing {

struct TestPKI {
  std::string ca_cert_file;  // PEM of the authority that signed both leaves
  std::string ca_cert_pem;
  // For "localhost" and 127.0.0.1, usable by FakeHttpServer's TLS constructor.
  std::string server_cert_file;
  std::string server_key_file;
  // Signed by the same authority but only for "elsewhere.invalid": fails the name check.
  std::string wrong_name_cert_file;
  std::string wrong_name_key_file;
  // A client certificate (extended key usage clientAuth) and its key.
  std::string client_cert_file;
  std::string client_key_file;
  std::string client_cert_pem;
  std::string client_key_pem;
  // A second, unrelated authority with its own client certificate: trusted by nobody.
  std::string stranger_cert_pem;
  std::string stranger_key_pem;
};

// Writes the files into `dir` (which must exist); throws std::runtime_error when openssl fails.
TestPKI MakeTestPKI(const std::filesystem::path& dir);

}  // namespace zorv::testing
