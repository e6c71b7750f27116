// PEM certificate material for the service client: reading PEM blocks, collecting the
// certificates of a file for a root set, and checking a certificate/key pair. Errors never
// quote the material itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::qvd_client::client::certs {

// One PEM block: its type ("CERTIFICATE"), headers present, and the decoded bytes.
struct Block {
  std::string type;
  bool has_headers = false;
  std::string der;
};

// Every PEM block of `data` in order; text that is not a well-formed block is skipped.
std::vector<Block> DecodeAll(std::string_view data);

// Appends, as PEM, every certificate of `pem` that parses; returns how many were added.
int AppendCertsFromPEM(std::string_view pem, std::vector<std::string>& pool);

// A checked certificate chain and private key, both re-encoded as PEM.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// Checks that the PEM texts hold a certificate and a private key that belong together.
base::Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// X509KeyPair of the two files' contents; "open <path>: ..." when a file cannot be read.
base::Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace zorv::qvd_client::client::certs
