/*
 * Computes SHA-1 and SHA-256 through OpenSSL's one-shot calls and xxHash64 through XXH64 with seed
 * 0, and spells digests as lower-case hex. Hasher keeps an EVP digest context and its algorithm in
 * a State behind a unique_ptr, so a move hands the context over whole. HexDigest finalizes and
 * then restarts the context, so one hasher can digest several streams in turn.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <xxhash.h>

#include <stdexcept>

namespace zorv::base::hash {

Sha1Digest Sha1(std::string_view data) {
  Sha1Digest out;
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Each byte becomes two digits, high nibble first: 0xa5 gives "a5", so the result is twice the
// input length.
std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

std::string Sha1Hex(std::string_view data) { return Hex(Sha1(data)); }
std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

uint64_t XxHash64(std::string_view data) { return XXH64(data.data(), data.size(), 0); }

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  // Any algorithm other than sha1 selects SHA-256.
  state_->md = algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
  state_->ctx = EVP_MD_CTX_new();
  // Allocation failure is the only way these fail; there is no sensible way on without them.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Hasher::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &size);
  // Restarting with the same algorithm leaves the context ready for fresh Updates; without it the
  // finalized context could not take more data.
  EVP_DigestInit_ex(state_->ctx, state_->md, nullptr);
  return Hex(digest, size);
}

}  // namespace zorv::base::hash
