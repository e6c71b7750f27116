// TLS for the HTTP client: the trusted roots as Go finds them on Linux, the client context with
// its optional client certificate, and the handshake under the exchange's limits.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/http_internal.h"
#include "base/ip.h"
#include "base/standalone.h"

namespace zorv::base::http::internal {

namespace {

// Adds every certificate of a PEM text; returns how many were added.
int AddPemCerts(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

// The system roots as Go finds them on Linux: SSL_CERT_FILE or the first bundle that reads,
// then every file of SSL_CERT_DIR's directories, or the OS's hashed directories.
void LoadSystemRoots(X509_STORE* store) {
  static const char* const kFiles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                       "/etc/pki/tls/certs/ca-bundle.crt",
                                       "/etc/ssl/ca-bundle.pem",
                                       "/etc/pki/tls/cacert.pem",
                                       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                       "/etc/ssl/cert.pem"};
  static const char* const kDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

  std::vector<std::string> files;
  if (std::string f = env::Get("SSL_CERT_FILE"); !f.empty()) {
    files.push_back(std::move(f));
  } else {
    files.assign(std::begin(kFiles), std::end(kFiles));
  }
  for (const auto& file : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    // OpenSSL's own loader is several times faster than decoding the PEM blocks one by one.
    if (X509_STORE_load_file(store, file.c_str()) != 1) {
      if (auto data = fs::ReadFile(file)) AddPemCerts(store, *data);
    }
    ERR_clear_error();
    break;
  }
  if (const std::string d = env::Get("SSL_CERT_DIR"); !d.empty()) {
    std::string_view dirs = d;
    while (!dirs.empty()) {
      size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
      std::error_code ec;
      std::vector<std::filesystem::path> entries;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        entries.push_back(entry.path());
      }
      std::sort(entries.begin(), entries.end());
      for (const auto& p : entries) {
        if (!std::filesystem::is_regular_file(p, ec)) continue;
        if (auto data = fs::ReadFile(p.string())) AddPemCerts(store, *data);
      }
    }
  } else {
    // Looked up by subject hash on demand: as good as reading every file, and far cheaper.
    for (const char* dir : kDirs) {
      std::error_code ec;
      if (!std::filesystem::is_directory(dir, ec)) continue;
      if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);
      }
    }
    ERR_clear_error();
  }
}

// The trusted roots for one set of extra roots, built once per process: reading the system's
// few hundred certificates costs far more than a handshake. Returns a reference the caller owns.
X509_STORE* SharedRootStore(const std::vector<std::string>& extra_root_pems) {
  static std::mutex mu;
  // Never freed: a Client living in a static may still hold a reference at exit.
  static auto* cache = new std::map<std::string, X509_STORE*>();
  std::string key = env::Get("SSL_CERT_FILE") + '\0' + env::Get("SSL_CERT_DIR");
  for (const auto& pem : extra_root_pems) key += '\0' + pem;
  std::lock_guard lock(mu);
  X509_STORE*& store = (*cache)[key];
  if (!store) {
    store = X509_STORE_new();
    LoadSystemRoots(store);
    for (const auto& pem : extra_root_pems) AddPemCerts(store, pem);
  }
  X509_STORE_up_ref(store);
  return store;
}

}  // namespace

void SSLCtxDeleter::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

Result<SSLCtxPtr> BuildTLSContext(const TLSOptions& o) {
  standalone::UseBuiltInCrypto();
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Sprintf("tls: %s", SSLErrorText()), ErrorKind::transport);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer that closes without close_notify ends a body that runs to the end of the stream.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // SSL_CTX_set_cert_store takes over the reference SharedRootStore hands out.
  if (!o.insecure_skip_verify)
    SSL_CTX_set_cert_store(ctx.get(), SharedRootStore(o.extra_root_pems));
  if (o.client_cert_pem.empty() != o.client_key_pem.empty()) {
    return Fail("tls: a client certificate needs both the certificate and its key",
                ErrorKind::invalid);
  }
  if (!o.client_cert_pem.empty()) {
    BIO* bio =
        BIO_new_mem_buf(o.client_cert_pem.data(), static_cast<int>(o.client_cert_pem.size()));
    X509* leaf = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (!leaf) {
      if (bio) BIO_free(bio);
      ERR_clear_error();
      return Fail("tls: failed to find any PEM data in certificate input", ErrorKind::invalid);
    }
    SSL_CTX_use_certificate(ctx.get(), leaf);
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      SSL_CTX_add0_chain_cert(ctx.get(), extra);  // takes ownership
    }
    BIO_free(bio);
    ERR_clear_error();

    bio = BIO_new_mem_buf(o.client_key_pem.data(), static_cast<int>(o.client_key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!key) {
      ERR_clear_error();
      return Fail("tls: failed to find any PEM data in key input", ErrorKind::invalid);
    }
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    EVP_PKEY_free(key);
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return Fail("tls: private key does not match public key", ErrorKind::invalid);
    }
  }
  return ctx;
}

Result<void> Handshake(Conn& conn, SSL_CTX* ctx, const std::string& host, bool skip_verify,
                       const Waiter& w, std::optional<Clock::time_point> connect_by) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return Fail(Sprintf("tls: %s", SSLErrorText()), ErrorKind::transport);
  conn.set_ssl(ssl);
  SSL_set_fd(ssl, conn.fd());
  bool is_ip = ip::Parse(host).has_value();
  if (!is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      ZORV_CHECK(w.Wait(conn.fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, connect_by,
                        "net/http: TLS handshake timeout"));
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    if (!skip_verify && verify != X509_V_OK) {
      return Fail(Sprintf("tls: failed to verify certificate: x509: %s",
                          X509_verify_cert_error_string(verify)),
                  ErrorKind::transport);
    }
    if (e == SSL_ERROR_SYSCALL) {
      int err = errno;
      ERR_clear_error();
      if (err == 0) return Fail("tls: handshake failed: EOF", ErrorKind::transport);
      return Fail(
          Error(Sprintf("tls: handshake failed: %s", ErrnoText(err)), ErrorKind::transport, err));
    }
    return Fail(Sprintf("tls: handshake failed: %s", SSLErrorText()), ErrorKind::transport);
  }
}

}  // namespace zorv::base::http::internal
