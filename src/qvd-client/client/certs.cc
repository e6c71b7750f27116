/*
 * Reads PEM text as typed blocks of decoded bytes and builds two things on them. Root collection
 * keeps only header-free CERTIFICATE blocks that OpenSSL parses completely and re-encodes them as
 * PEM. Key-pair checking parses every CERTIFICATE block of one input and the first private-key
 * block of the other, then matches the leaf's public key against the key. DecodeAll calls Decode
 * repeatedly, and each call hands back the text after the block it found. OpenSSL objects sit in
 * unique_ptrs, and the error queue is cleared after each parse.
 */
#include "qvd-client/client/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "base/b64.h"
#include "base/fmt.h"
#include "base/fs.h"

namespace zorv::qvd_client::client::certs {
namespace {

// The leading newline makes a BEGIN marker count only at the start of a line; kBegin.substr(1)
// matches one at the very start of the data.
constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kEndOfLine = "-----";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// One line without its end of line (and a "\r" before it) and trailing blanks, and the rest.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  // Trace: for "abc\r\nxyz" the newline is at 4 and the rest starts at 5, and the \r steps i back
  // to 3, giving ("abc", "xyz"). Without a newline the whole text is the line and the rest is
  // empty.
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {TrimRight(data.substr(0, i), " \t"), data.substr(j)};
}

std::string RemoveSpacesAndTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// The first block of `data` and the text after it, or nothing. Scanning mirrors the PEM
// reader that produced the certificates users hand us: a malformed block is skipped and the
// search goes on after its BEGIN line.
std::optional<Block> Decode(std::string_view data, std::string_view& rest_out) {
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    // The BEGIN line must end in "-----"; otherwise the search resumes on the next line.
    if (!type_line.ends_with(kEndOfLine)) continue;
    type_line.remove_suffix(kEndOfLine.size());

    Block block;
    block.type = std::string(type_line);
    bool truncated = false;
    // Lines holding a ':' are headers, and the first line without one starts the body. Running out
    // of text here ends the whole decode, not just this block.
    while (true) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      block.has_headers = true;
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index;
    size_t end_trailer_index;
    // With no headers, an empty body lets the END marker stand at the very start with no newline
    // before it. Otherwise "\n-----END " must be found further on, or the scan moves past this
    // BEGIN.
    if (!block.has_headers && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kEnd.size();
    }
    std::string_view end_trailer = rest.substr(end_trailer_index);
    // The END line must repeat the type and close with "-----". For type CERTIFICATE that is 11 +
    // 5 = 16 characters, and anything but blanks after them rejects the block.
    const size_t trailer_len = type_line.size() + kEndOfLine.size();
    if (end_trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(trailer_len);
    end_trailer = end_trailer.substr(0, trailer_len);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kEndOfLine)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    auto der = base::DecodeStdBase64(RemoveSpacesAndTabs(rest.substr(0, end_index)));
    if (!der) continue;
    block.der = std::move(*der);
    // The offset lands inside the END line, so GetLine discards the remainder of that line and the
    // returned rest starts on the following one.
    rest_out = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return block;
  }
}

// d2i_X509 advances `p` past what it consumed, so a certificate that parses but leaves bytes
// unread is refused just like one that fails to parse.
X509Ptr ParseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return nullptr;  // trailing data after the certificate
  }
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  return BioText(bio.get());
}

std::string TypesList(const std::vector<std::string>& types) { return base::Sprintf("%v", types); }

}  // namespace

std::vector<Block> DecodeAll(std::string_view data) {
  std::vector<Block> blocks;
  while (!data.empty()) {
    std::string_view rest;
    auto block = Decode(data, rest);
    if (!block) break;
    blocks.push_back(std::move(*block));
    data = rest;
  }
  return blocks;
}

// Blocks of other types, blocks with headers, and certificates that do not parse or cannot be
// re-encoded are skipped silently; the count is of strings actually appended to `pool`.
int AppendCertsFromPEM(std::string_view pem, std::vector<std::string>& pool) {
  int added = 0;
  for (const Block& b : DecodeAll(pem)) {
    if (b.type != "CERTIFICATE" || b.has_headers) continue;
    X509Ptr cert = ParseCertificate(b.der);
    if (!cert) continue;
    std::string text = CertPEM(cert.get());
    if (text.empty()) continue;
    pool.push_back(std::move(text));
    ++added;
  }
  return added;
}

// Every CERTIFICATE block of `cert_pem` is kept in input order, and the first is the leaf whose
// key is checked; other blocks only feed the error message.
base::Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<std::string> chain_der;
  std::vector<std::string> skipped;
  for (Block& b : DecodeAll(cert_pem)) {
    if (b.type == "CERTIFICATE") {
      chain_der.push_back(std::move(b.der));
    } else {
      skipped.push_back(b.type);
    }
  }
  if (chain_der.empty()) {
    if (skipped.empty()) {
      return base::Fail("tls: failed to find any PEM data in certificate input");
    }
    // A single skipped block whose type ends in PRIVATE KEY, such as "RSA PRIVATE KEY", suggests
    // the two inputs were swapped.
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return base::Fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return base::Fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        TypesList(skipped));
  }

  skipped.clear();
  std::optional<std::string> key_der;
  for (Block& b : DecodeAll(key_pem)) {
    // The first block of type PRIVATE KEY, or ending in " PRIVATE KEY", is taken. Later blocks are
    // never looked at, so `skipped` holds only the types before it.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      key_der = std::move(b.der);
      break;
    }
    skipped.push_back(b.type);
  }
  if (!key_der) {
    if (skipped.empty()) return base::Fail("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return base::Fail(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return base::Fail(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        TypesList(skipped));
  }

  std::vector<X509Ptr> chain;
  for (const std::string& der : chain_der) {
    X509Ptr cert = ParseCertificate(der);
    if (!cert) return base::Fail("x509: malformed certificate");
    chain.push_back(std::move(cert));
  }

  const unsigned char* p = reinterpret_cast<const unsigned char*>(key_der->data());
  PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->size())));
  ERR_clear_error();
  if (!key) return base::Fail("tls: failed to parse private key");

  // Comparing base types first gives a distinct error, for example an EC key against an RSA
  // certificate, before X509_check_private_key compares the keys themselves.
  EVP_PKEY* pub = X509_get0_pubkey(chain.front().get());
  if (!pub || EVP_PKEY_base_id(pub) != EVP_PKEY_base_id(key.get())) {
    return base::Fail("tls: private key type does not match public key type");
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }

  // The result holds re-encoded PEM: the whole chain concatenated in input order, and the key
  // written unencrypted.
  KeyPair pair;
  for (const X509Ptr& cert : chain) pair.cert_pem += CertPEM(cert.get());
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("tls: failed to parse private key");
  }
  pair.key_pem = BioText(bio.get());
  return pair;
}

// The certificate file is read first, and a read failure of either file returns before any PEM is
// examined.
base::Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  std::string cert = ZORV_TRY(base::fs::ReadFile(cert_file));
  std::string key = ZORV_TRY(base::fs::ReadFile(key_file));
  return X509KeyPair(cert, key);
}

}  // namespace zorv::qvd_client::client::certs
