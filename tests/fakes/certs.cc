/*
 * Builds a small throw-away certificate authority in a directory by writing openssl configuration
 * and extension files, then running the openssl command line for each key and certificate.
 * MakeTestPKI writes the configs first because MakeCA and MakeLeaf name them relative to the
 * directory, and OpenSSL runs every command with that directory as its working directory. A CA
 * must be made before its leaves, since each leaf is signed with the named CA's .crt and .key. The
 * result holds paths, and for some entries the PEM text read back from disk.
 */
#include "fakes/certs.h"

#include <stdexcept>

#include "support/testing.h"

namespace zorv::testing {

namespace {

// Configurations of our own, so the machine's openssl.cnf adds nothing unexpected.
constexpr const char* kCAConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = zorv test CA
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

constexpr const char* kLeafConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = zorv test leaf
)";

// Prepends the binary, so args[1] is the subcommand ("req" or "x509") named in the error. A
// nonzero exit status throws with the command's stderr.
void OpenSSL(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  RunOptions o;
  o.argv = args;
  o.cwd = dir.string();
  o.timeout_seconds = 30;
  ProcessResult r = Run(o);
  if (r.status != 0) {
    throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
  }
}

// Makes a self-signed CA with an unencrypted (-nodes) P-256 key, valid two days, using the v3_ca
// section of ca.cnf for its extensions.
void MakeCA(const std::filesystem::path& dir, const std::string& name) {
  OpenSSL(dir, {"req", "-x509", "-config", "ca.cnf", "-extensions", "v3_ca", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
                "-out", name + ".crt", "-days", "2"});
}

// Runs in two steps: a new key plus CSR from leaf.cnf, then x509 -req signs it with the CA's
// certificate and key. leaf.cnf has no extensions, so ext_file alone supplies the SAN and key
// usage. The .csr file stays in the directory.
void MakeLeaf(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
              const std::string& ext_file, int serial) {
  OpenSSL(dir, {"req", "-new", "-config", "leaf.cnf", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key", "-out",
                name + ".csr"});
  OpenSSL(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                "-set_serial", std::to_string(serial), "-days", "2", "-extfile", ext_file, "-out",
                name + ".crt"});
}

}  // namespace

TestPKI MakeTestPKI(const std::filesystem::path& dir) {
  // Throws when the file cannot be opened for writing.
  auto write = [&](const std::string& name, const std::string& text) {
    std::filesystem::path p = dir / name;
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + p.string());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write("ca.cnf", kCAConfig);
  write("leaf.cnf", kLeafConfig);
  write("server.ext",
        "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
        "extendedKeyUsage=serverAuth\n");
  write("wrong-name.ext",
        "basicConstraints=CA:FALSE\nsubjectAltName=DNS:elsewhere.invalid\n"
        "extendedKeyUsage=serverAuth\n");
  write("client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");

  MakeCA(dir, "ca");
  // Serials 2, 3 and 5 under "ca" and 4 under "stranger-ca", so no two leaves of one issuer share
  // a serial.
  MakeLeaf(dir, "ca", "server", "server.ext", 2);
  MakeLeaf(dir, "ca", "client", "client.ext", 3);
  MakeLeaf(dir, "ca", "wrong-name", "wrong-name.ext", 5);
  // Reuses client.ext, so "stranger" is a clientAuth leaf whose issuer is not the authority the
  // fakes load.
  MakeCA(dir, "stranger-ca");
  MakeLeaf(dir, "stranger-ca", "stranger", "client.ext", 4);

  auto path = [&](const std::string& name) { return (dir / name).string(); };
  TestPKI pki;
  pki.ca_cert_file = path("ca.crt");
  pki.ca_cert_pem = ReadFile(pki.ca_cert_file);
  pki.server_cert_file = path("server.crt");
  pki.server_key_file = path("server.key");
  pki.wrong_name_cert_file = path("wrong-name.crt");
  pki.wrong_name_key_file = path("wrong-name.key");
  pki.client_cert_file = path("client.crt");
  pki.client_key_file = path("client.key");
  pki.client_cert_pem = ReadFile(pki.client_cert_file);
  pki.client_key_pem = ReadFile(pki.client_key_file);
  pki.stranger_cert_pem = ReadFile(path("stranger.crt"));
  pki.stranger_key_pem = ReadFile(path("stranger.key"));
  return pki;
}

}  // namespace zorv::testing
