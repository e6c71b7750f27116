#include "base/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/fmt.h"
#include "base/mem.h"
#include "base/sync.h"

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

}  // namespace

struct Writer::Stream {
  z_stream z{};
  // deflate writes here first; what it produced is appended to the caller's string.
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kChunk);
  explicit Stream(int level) {
    if (deflateInit2(&z, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Stream() { deflateEnd(&z); }
};

Writer::Writer(std::string& out, int level) : out_(out), z_(std::make_unique<Stream>(level)) {}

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

// --- ParallelWriter --------------------------------------------------------------------------

namespace {

// Each member of a ParallelWriter names its own length in an extra header field ("ZM", four
// bytes little-endian: the whole member, header and trailer included), so that a reader finds
// every member without inflating the ones before it and can inflate them side by side. Readers
// that do not know the field skip it, as the format asks.
constexpr unsigned char kSizedFlags = 0x04;  // FEXTRA alone
constexpr size_t kSizedHeader = 10 + 2 + 4 + 4;
constexpr size_t kTrailer = 8;

void PutLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t GetLE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

// Appends one sized member of `data` to `out`. The members go through libdeflate, which makes
// the same format several times faster than zlib; `level` on zlib's scale (-1 its default, 6).
void CompressSizedMember(std::string_view data, int level, std::string& out) {
  const int lvl = level < 0 ? 6 : std::clamp(level, 1, 9);
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  const std::unique_ptr<libdeflate_compressor, Free> c(libdeflate_alloc_compressor(lvl));
  if (!c) throw std::bad_alloc();
  const size_t start = out.size();
  const size_t bound = libdeflate_deflate_compress_bound(c.get(), data.size());
  // XFL as zlib writes it: 4 for the fastest level, 2 for the best, else 0; OS 3 (Unix).
  const char xfl = lvl == 1 ? 4 : lvl == 9 ? 2 : 0;
  const char header[kSizedHeader] = {'\x1f', '\x8b', 8, static_cast<char>(kSizedFlags),
                                     0,      0,      0, 0,
                                     xfl,    3,      8, 0,
                                     'Z',    'M',    4, 0,
                                     0,      0,      0, 0};
  size_t body = 0;
  out.resize_and_overwrite(start + kSizedHeader + bound + kTrailer, [&](char* p, size_t) {
    std::memcpy(p + start, header, kSizedHeader);
    body = libdeflate_deflate_compress(c.get(), data.data(), data.size(), p + start + kSizedHeader,
                                       bound);
    if (body == 0) return start;
    char* trailer = p + start + kSizedHeader + body;
    PutLE32(trailer, libdeflate_crc32(0, data.data(), data.size()));
    PutLE32(trailer + 4, static_cast<uint32_t>(data.size()));
    return start + kSizedHeader + body + kTrailer;
  });
  const size_t member = kSizedHeader + body + kTrailer;
  if (body == 0 || data.size() > UINT32_MAX || member > UINT32_MAX) throw std::bad_alloc();
  PutLE32(out.data() + start + 16, static_cast<uint32_t>(member));
}

}  // namespace

void AppendSizedMember(std::string_view data, int level, std::string& out) {
  CompressSizedMember(data, level, out);
}

struct ParallelWriter::State {
  struct Member {
    std::string in, out;
    bool done = false;
    bool failed = false;
  };
  Options options;
  std::string current;  // data of the member being filled
  size_t members = 0;   // members submitted so far
  bool finished = false;
  std::mutex mu;
  std::condition_variable work_cv;            // a job was queued, or the writer is stopping
  std::condition_variable done_cv;            // a member was compressed
  std::deque<std::shared_ptr<Member>> order;  // submitted, not yet appended, in stream order
  std::deque<std::shared_ptr<Member>> jobs;   // not yet started
  bool stopping = false;
  std::vector<sync::Thread> threads;

  void Work() {
    while (true) {
      std::shared_ptr<Member> m;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        m = std::move(jobs.front());
        jobs.pop_front();
      }
      Compress(*m);
      std::lock_guard lock(mu);
      m->done = true;
      done_cv.notify_all();
    }
  }

  void Compress(Member& m) const {
    try {
      CompressSizedMember(m.in, options.level, m.out);
    } catch (const std::bad_alloc&) {
      m.failed = true;
    }
    m.in = std::string();
  }

  // Hands the oldest member to `sink` once it is compressed; the caller holds `lock`, which the
  // sink runs without, so that the workers go on meanwhile.
  void AppendOldest(std::unique_lock<std::mutex>& lock,
                    const std::function<void(std::string_view)>& sink) {
    std::shared_ptr<Member> m = order.front();
    done_cv.wait(lock, [&] { return m->done; });
    order.pop_front();
    if (m->failed) throw std::bad_alloc();
    lock.unlock();
    sink(m->out);
    m->out = std::string();
    lock.lock();
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      jobs.clear();
      work_cv.notify_all();
    }
    threads.clear();  // joins
  }
};

ParallelWriter::ParallelWriter(std::string& out, Options options)
    : ParallelWriter([&out](std::string_view member) { out.append(member); }, options) {}

ParallelWriter::ParallelWriter(std::function<void(std::string_view member)> sink, Options options)
    : sink_(std::move(sink)), state_(std::make_unique<State>()) {
  if (options.workers == 0) options.workers = sync::Cores();
  options.member_size = std::max<size_t>(options.member_size, 1);
  state_->options = options;
}

ParallelWriter::~ParallelWriter() { state_->Stop(); }

void ParallelWriter::Write(std::string_view data) {
  State& s = *state_;
  while (!data.empty()) {
    if (s.current.empty()) s.current.reserve(s.options.member_size);
    const size_t take = std::min(data.size(), s.options.member_size - s.current.size());
    s.current.append(data.substr(0, take));
    data.remove_prefix(take);
    if (s.current.size() == s.options.member_size) Submit();
  }
}

void ParallelWriter::Submit() {
  State& s = *state_;
  auto m = std::make_shared<State::Member>();
  m->in = std::move(s.current);
  s.current = std::string();
  ++s.members;
  std::unique_lock lock(s.mu);
  // Memory stays bounded by the workers' pace rather than by the size of the whole document.
  while (!s.order.empty() && (s.order.front()->done || s.order.size() >= 2 * s.options.workers)) {
    s.AppendOldest(lock, sink_);
  }
  s.order.push_back(m);
  s.jobs.push_back(m);
  if (s.threads.size() < s.options.workers && s.threads.size() < s.jobs.size()) {
    auto thread = sync::Thread::Start("gzip-member", [&s] { s.Work(); });
    if (thread) s.threads.push_back(std::move(*thread));
  }
  if (s.threads.empty()) {
    // No thread to be had: the caller compresses its own members.
    s.jobs.pop_back();
    lock.unlock();
    s.Compress(*m);
    lock.lock();
    m->done = true;
    return;
  }
  s.work_cv.notify_one();
}

void ParallelWriter::Finish() {
  State& s = *state_;
  if (s.finished) return;
  // Even empty data is one member: a gzip stream has at least one.
  if (!s.current.empty() || s.members == 0) Submit();
  {
    std::unique_lock lock(s.mu);
    while (!s.order.empty()) s.AppendOldest(lock, sink_);
  }
  s.finished = true;
  s.Stop();
}

// --- Decompress ------------------------------------------------------------------------------

namespace {

// deflate expands no byte more than this, so a header that claims more is lying.
constexpr size_t kMaxRatio = 1032;

// The output size to start from: the trailer's ISIZE (the length of the last member mod 2^32,
// which is the whole data in the common single-member case), when it is believable.
size_t FirstGuess(std::string_view stream) {
  size_t guess = stream.size() * 3;
  if (stream.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(stream.data() + stream.size() - 4);
    const size_t isize = size_t{t[0]} | size_t{t[1]} << 8 | size_t{t[2]} << 16 | size_t{t[3]} << 24;
    if (isize >= stream.size() / 2 && isize / kMaxRatio <= stream.size()) guess = isize;
  }
  return std::max(guess, kChunk);
}

}  // namespace

namespace {

// The members of a stream made wholly of sized members, and the length of the data; nullopt for
// any other stream, or one whose data would pass `limit`.
std::optional<size_t> SizedMembers(std::string_view stream, size_t limit,
                                   std::vector<std::string_view>& members) {
  size_t total = 0;
  for (size_t at = 0; at < stream.size();) {
    const std::string_view rest = stream.substr(at);
    if (rest.size() < kSizedHeader + kTrailer ||
        rest.substr(0, 4) != std::string_view("\x1f\x8b\x08\x04", 4) ||
        rest.substr(10, 6) != std::string_view("\x08\x00ZM\x04\x00", 6)) {
      return std::nullopt;
    }
    const size_t size = GetLE32(rest.data() + 16);
    if (size < kSizedHeader + kTrailer || size > rest.size()) return std::nullopt;
    const size_t isize = GetLE32(rest.data() + size - 4);
    // A member is at most a few megabytes of data; a larger length in its trailer, which
    // counts modulo 2^32, is not to be trusted here.
    if (isize / kMaxRatio > size) return std::nullopt;
    total += isize;
    if (total > limit) return std::nullopt;
    members.push_back(rest.substr(0, size));
    at += size;
  }
  return total;
}

// Inflates one whole member into exactly `n` bytes at `p`; libdeflate checks its header, its
// CRC-32 and its size. The member must end exactly where its length says: a length that takes
// in the next member as well would otherwise drop that member unseen.
bool InflateMember(std::string_view member, char* p, size_t n) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return false;
  size_t used = 0, got = 0;
  const libdeflate_result r =
      libdeflate_gzip_decompress_ex(d, member.data(), member.size(), p, n, &used, &got);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && used == member.size() && got == n;
}

// The data of a stream of sized members, inflated side by side; nullopt when the stream is of
// another form or any member fails, for the one-by-one reader to read or to name the fault.
std::optional<std::string> DecompressSized(std::string_view stream, size_t limit) {
  std::vector<std::string_view> members;
  const std::optional<size_t> total = SizedMembers(stream, limit, members);
  if (!total || members.size() < 2) return std::nullopt;
  std::vector<size_t> offsets(members.size() + 1, 0);
  for (size_t i = 0; i < members.size(); ++i) {
    offsets[i + 1] = offsets[i] + GetLE32(members[i].data() + members[i].size() - 4);
  }
  bool ok = true;
  std::string out;
  out.resize_and_overwrite(*total, [&](char* p, size_t n) {
    // Each page of the output is first touched here, by the inflaters side by side.
    mem::AdviseHuge(p, n);
    std::vector<char> done(members.size(), 0);
    const auto ran = sync::ForEachIndex(
        members.size(), std::min(sync::Cores(), members.size()),
        [&](size_t i) {
          done[i] = InflateMember(members[i], p + offsets[i], offsets[i + 1] - offsets[i]);
        },
        "gzip-inflate");
    ok = ran.has_value() && std::all_of(done.begin(), done.end(), [](char d) { return d != 0; });
    return ok ? n : 0;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

Result<std::string> Decompress(std::string_view stream, size_t limit) {
  if (stream.empty()) return Fail("EOF", ErrorKind::eof);
  if (std::optional<std::string> sized = DecompressSized(stream, limit)) return std::move(*sized);
  if (!HasGzipMagic(stream)) return Fail("gzip: invalid header", ErrorKind::invalid);
  // The whole output at the rate at which `used` input bytes gave `have` output bytes.
  auto Projected = [&stream](size_t have, size_t used) -> size_t {
    if (used == 0) return have;
    const double p =
        static_cast<double>(have) / static_cast<double>(used) * static_cast<double>(stream.size());
    return p >= static_cast<double>(SIZE_MAX / 2) ? SIZE_MAX / 2 : static_cast<size_t>(p);
  };
  z_stream z{};
  if (inflateInit2(&z, kGzipWindow) != Z_OK) throw std::bad_alloc();
  // One byte past the limit is room enough to see that the data passes it.
  const size_t bound = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  size_t have = 0;  // bytes of `out` that hold data
  size_t room = std::min(FirstGuess(stream), bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  size_t in_left = stream.size();
  std::optional<Error> failure;
  bool ended = false;
  int rc = Z_OK;
  // Inflates into the string's own storage, grown without zero-filling what inflate is about
  // to overwrite anyway; each round ends when the room is full or the stream ends.
  auto inflate_into = [&](char* p, size_t n) {
    while (true) {
      if (have == n) return have;
      z.avail_in = Avail(in_left);
      const uInt in_before = z.avail_in;
      z.next_out = reinterpret_cast<Bytef*>(p + have);
      z.avail_out = Avail(n - have);
      const uInt out_before = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      in_left -= in_before - z.avail_in;
      have += out_before - z.avail_out;
      if (rc == Z_STREAM_END) {
        if (in_left == 0) {
          ended = true;
          return have;
        }
        // Another member follows; anything else after the first one is not a gzip stream.
        const std::string_view rest(reinterpret_cast<const char*>(z.next_in), in_left);
        if (!HasGzipMagic(rest)) {
          failure = Error("gzip: invalid header", ErrorKind::invalid);
          return have;
        }
        inflateReset(&z);
        rc = Z_OK;
        // The trailer spoke only of the last member: once a member shows the rate, grow to
        // what the rest will need while there is little to copy.
        if (n < bound && Projected(have, stream.size() - in_left) > n) return have;
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && have == n && in_left != 0) return have;  // out of room
      ended = true;
      return have;
    }
  };
  while (true) {
    out.resize_and_overwrite(room, inflate_into);
    if (failure || ended || have >= bound) break;
    // Out of room: go on at the rate the input has inflated so far, plus a margin.
    const size_t next = Projected(have, stream.size() - in_left) / 20 * 21;
    room = std::min(std::max(next, have + std::max(have / 4, kChunk)), bound);
  }
  if (!failure && have > limit) {
    failure = Error(Sprintf("gzip: the data is larger than %d bytes", limit), ErrorKind::invalid);
  }
  if (!failure && rc != Z_STREAM_END) {
    if (rc == Z_BUF_ERROR && in_left == 0) {
      failure = Error("unexpected EOF", ErrorKind::eof);
    } else if (rc == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect data check") == 0) {
      failure = Error("gzip: invalid checksum", ErrorKind::invalid);
    } else if (rc == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect length check") == 0) {
      failure = Error("gzip: invalid checksum", ErrorKind::invalid);
    } else if (rc == Z_DATA_ERROR) {
      failure = Error("flate: corrupt input", ErrorKind::invalid);
    } else if (rc != Z_MEM_ERROR) {
      failure = Error("unexpected EOF", ErrorKind::eof);
    }
  }
  inflateEnd(&z);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (failure) return Fail(*failure);
  return out;
}

}  // namespace zorv::base::gzip
