#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "base/fmt.h"

namespace zorv::base::gzip {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with the gzip wrapper
constexpr size_t kChunk = 1 << 16;

bool HasGzipMagic(std::string_view s) {
  return s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0x1f &&
         static_cast<unsigned char>(s[1]) == 0x8b;
}

// zlib counts in 32-bit units; feed it at most this much at once.
uInt Avail(size_t n) { return static_cast<uInt>(n > UINT_MAX ? UINT_MAX : n); }

// The output size that holds `limit` bytes and one more.
size_t AtMost(size_t limit) {
  return limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
}

}  // namespace

struct Writer::Stream {
  z_stream z{};
  // deflate writes here first; what it produced is appended to the caller's string.
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kChunk);
  Stream() {
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Stream() { deflateEnd(&z); }
};

Writer::Writer(std::string& out) : out_(out), z_(std::make_unique<Stream>()) {}

Writer::~Writer() = default;

void Writer::Write(std::string_view data) {
  if (!data.empty()) Deflate(data, Z_NO_FLUSH);
}

void Writer::Finish() {
  if (finished_) return;
  Deflate({}, Z_FINISH);
  finished_ = true;
}

void Writer::Deflate(std::string_view data, int flush) {
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t in_left = data.size();
  while (true) {
    z.avail_in = Avail(in_left);
    const uInt in_before = z.avail_in;
    z.next_out = reinterpret_cast<Bytef*>(z_->buffer.get());
    z.avail_out = static_cast<uInt>(kChunk);
    // Z_FINISH only once the last input byte is handed over; until then more input follows.
    const int rc = deflate(&z, in_left == in_before ? flush : Z_NO_FLUSH);
    in_left -= in_before - z.avail_in;
    out_.append(z_->buffer.get(), kChunk - z.avail_out);
    if (rc == Z_STREAM_END) return;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::bad_alloc();
    // Done with this piece once all of it went in and deflate had output room to spare.
    if (flush == Z_NO_FLUSH && in_left == 0 && z.avail_out != 0) return;
  }
}

std::string Compress(std::string_view data) {
  std::string out;
  Writer w(out);
  w.Write(data);
  w.Finish();
  return out;
}

Result<std::string> Decompress(std::string_view stream) {
  return Decompress(stream, std::numeric_limits<size_t>::max());
}

Result<std::string> Decompress(std::string_view stream, size_t limit) {
  if (stream.empty()) return Fail("EOF", ErrorKind::eof);
  if (!HasGzipMagic(stream)) return Fail("gzip: invalid header", ErrorKind::invalid);
  z_stream z{};
  if (inflateInit2(&z, kGzipWindow) != Z_OK) throw std::bad_alloc();
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  size_t in_left = stream.size();
  std::optional<Error> failure;
  while (true) {
    if (z.total_out > limit) {
      failure = Error(Sprintf("gzip: the data is larger than %d bytes", limit), ErrorKind::invalid);
      break;
    }
    // The output never grows past one byte more than the limit, which tells a stream that
    // goes on from one that ends there.
    if (out.size() - z.total_out < kChunk && out.size() <= limit) {
      out.resize(std::min(out.size() + std::max(kChunk, out.size()), AtMost(limit)));
    }
    z.avail_in = Avail(in_left);
    const uInt in_before = z.avail_in;
    const size_t have = z.total_out;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = Avail(out.size() - have);
    const int rc = inflate(&z, Z_NO_FLUSH);
    in_left -= in_before - z.avail_in;
    if (rc == Z_STREAM_END) {
      if (in_left == 0) break;
      // Another member follows; anything else after the first one is not a gzip stream.
      const std::string_view rest(reinterpret_cast<const char*>(z.next_in), in_left);
      if (!HasGzipMagic(rest)) {
        failure = Error("gzip: invalid header", ErrorKind::invalid);
        break;
      }
      const uLong total = z.total_out;
      inflateReset(&z);
      z.total_out = total;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && in_left == 0) {
      failure = Error("unexpected EOF", ErrorKind::eof);
    } else if (rc == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect data check") == 0) {
      failure = Error("gzip: invalid checksum", ErrorKind::invalid);
    } else if (rc == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect length check") == 0) {
      failure = Error("gzip: invalid checksum", ErrorKind::invalid);
    } else if (rc == Z_DATA_ERROR) {
      failure = Error("flate: corrupt input", ErrorKind::invalid);
    } else if (rc == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else {
      failure = Error("unexpected EOF", ErrorKind::eof);
    }
    break;
  }
  const size_t total = z.total_out;
  inflateEnd(&z);
  // The last inflate may have ended the stream past the limit.
  if (!failure && total > limit) {
    failure = Error(Sprintf("gzip: the data is larger than %d bytes", limit), ErrorKind::invalid);
  }
  if (failure) return Fail(*failure);
  out.resize(total);
  return out;
}

}  // namespace zorv::base::gzip
