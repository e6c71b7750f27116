// Content hashes the program prints or stores: SHA-1 and SHA-256 (as lower-case hex or raw
// bytes, whole or incrementally) and xxHash64 with seed 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorv::base::hash {

using Sha1Digest = std::array<unsigned char, 20>;
using Sha256Digest = std::array<unsigned char, 32>;

Sha1Digest Sha1(std::string_view data);
Sha256Digest Sha256(std::string_view data);

// The digests as 40 and 64 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Any byte sequence as lower-case hexadecimal digits.
std::string Hex(const unsigned char* data, size_t size);
template <size_t N>
std::string Hex(const std::array<unsigned char, N>& digest) {
  return Hex(digest.data(), N);
}

// xxHash64 with seed 0.
uint64_t XxHash64(std::string_view data);

// An incremental SHA-1 or SHA-256, for data that arrives in pieces.
class Hasher {
 public:
  enum class Algorithm { sha1, sha256 };
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything given so far, as lower-case hex; the hasher starts over.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorv::base::hash
