#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/fmt.h"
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
      Writer w(m.out, options.level);
      w.Write(m.in);
      w.Finish();
    } catch (const std::bad_alloc&) {
      m.failed = true;
    }
    m.in = std::string();
  }

  // Appends the oldest member once it is compressed; the caller holds `lock`.
  void AppendOldest(std::unique_lock<std::mutex>& lock, std::string& out) {
    std::shared_ptr<Member> m = order.front();
    done_cv.wait(lock, [&] { return m->done; });
    order.pop_front();
    if (m->failed) throw std::bad_alloc();
    out.append(m->out);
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
    : out_(out), state_(std::make_unique<State>()) {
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
    s.AppendOldest(lock, out_);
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
    while (!s.order.empty()) s.AppendOldest(lock, out_);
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

Result<std::string> Decompress(std::string_view stream, size_t limit) {
  if (stream.empty()) return Fail("EOF", ErrorKind::eof);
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
