#include "base/infile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <streambuf>
#include <vector>

namespace zorv::base {

namespace {

// The mappings that are read now. A read of a mapped page that the file no longer holds (it was
// cut, or its storage failed) raises SIGBUS, which would end the program; the handler instead
// puts zero pages over the rest of that mapping, so the read goes on, and marks it, so that its
// reader reports the file's read error. A SIGBUS elsewhere ends the program as before.
struct MappedRange {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> cut{false};
};

constexpr size_t kMappedRanges = 64;
MappedRange g_mapped[kMappedRanges];
struct sigaction g_previous_bus {};
uintptr_t g_page = 4096;  // set before the handler is installed: sysconf is no signal-safe call

void OnBus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappedRange& r : g_mapped) {
    const uintptr_t begin = r.begin.load(std::memory_order_acquire);
    const uintptr_t end = r.end.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= end) continue;
    const uintptr_t from = at & ~(g_page - 1);
    const int saved = errno;
    void* zeros = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (zeros == MAP_FAILED) break;
    r.cut.store(true, std::memory_order_release);
    return;
  }
  // Not a read of ours: what would have happened without this handler.
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    g_previous_bus.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(sig);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);  // the faulting read runs again and ends the process
}

// A slot for [begin, end), or nullptr when all are taken (the file is then read as a stream).
MappedRange* WatchRange(const void* at, size_t size) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = OnBus;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous_bus);
  });
  const auto begin = reinterpret_cast<uintptr_t>(at);
  for (MappedRange& r : g_mapped) {
    uintptr_t free = 0;
    if (r.begin.compare_exchange_strong(free, begin, std::memory_order_acq_rel)) {
      r.cut.store(false, std::memory_order_relaxed);
      r.end.store(begin + size, std::memory_order_release);
      return &r;
    }
  }
  return nullptr;
}

void Unwatch(MappedRange& r) {
  r.end.store(0, std::memory_order_release);
  r.begin.store(0, std::memory_order_release);
}

}  // namespace

class InFile::Buf : public std::streambuf {
 public:
  Buf(std::istream& owner, int fd, std::string path)
      : owner_(owner), fd_(fd), path_(std::move(path)) {}
  ~Buf() override { close(); }

  bool is_open() const { return fd_ >= 0; }
  void close() {
    Unmap();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::optional<std::string_view> Map() {
    if (map_) return std::string_view(static_cast<const char*>(map_), map_size_);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size == 0) return std::string_view();
    const auto size = static_cast<size_t>(st.st_size);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (at == MAP_FAILED) return std::nullopt;
    watched_ = WatchRange(at, size);
    if (!watched_) {
      ::munmap(at, size);
      return std::nullopt;
    }
    (void)::madvise(at, size, MADV_SEQUENTIAL);
    map_ = at;
    map_size_ = size;
    mapped_size_ = size;
    return std::string_view(static_cast<const char*>(map_), map_size_);
  }
  std::optional<Error> MapError() const {
    if (!cut_ && !(watched_ && watched_->cut.load(std::memory_order_acquire))) return std::nullopt;
    // A page the file still holds was one its storage could not read.
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) >= mapped_size_) {
      return SysError("read", path_, EIO);
    }
    return Error("read " + path_ + ": file shrank while it was read", ErrorKind::other, EIO);
  }
  const std::optional<Error>& error() const { return error_; }

  std::optional<uint64_t> RegularSize() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }

  Result<size_t> ReadAt(uint64_t offset, char* to, size_t n) const {
    if (fd_ < 0) return Fail(Error("read " + path_ + ": file already closed"));
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, to + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(SysError("read", path_, errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (buf_.empty()) buf_.resize(kBuffer);
    const size_t n = ReadSome(buf_.data(), buf_.size());
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return n == 0 ? traits_type::eof() : traits_type::to_int_type(buf_[0]);
  }

  // Large reads go straight to the caller's memory: the line readers ask for a MiB at a time.
  std::streamsize xsgetn(char* s, std::streamsize count) override {
    auto want = static_cast<size_t>(count);
    const auto held = static_cast<size_t>(egptr() - gptr());
    const size_t first = std::min(held, want);
    if (first > 0) {
      std::memcpy(s, gptr(), first);
      gbump(static_cast<int>(first));
    }
    size_t got = first;
    if (got < want && want - got >= kBuffer) {
      while (got < want) {
        const size_t n = ReadSome(s + got, want - got);
        if (n == 0) break;
        got += n;
      }
      return static_cast<std::streamsize>(got);
    }
    if (got < want) {
      got += static_cast<size_t>(
          std::streambuf::xsgetn(s + got, static_cast<std::streamsize>(want - got)));
    }
    return static_cast<std::streamsize>(got);
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;

  size_t ReadSome(char* to, size_t n) {
    if (fd_ < 0) return 0;
    for (;;) {
      const ssize_t got = ::read(fd_, to, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      // The input ends here for whoever reads, and the stream goes bad as a std::ifstream's
      // does; nothing is thrown, so a reader that takes the buffer itself (an
      // istreambuf_iterator) sees an early end rather than an exception.
      error_ = SysError("read", path_, errno);
      owner_.setstate(std::ios::badbit);
      close();
      return 0;
    }
  }

  void Unmap() {
    if (watched_) {
      cut_ = cut_ || watched_->cut.load(std::memory_order_acquire);
      // Unwatched before the pages go, so that the slot never names pages of another's.
      Unwatch(*watched_);
      watched_ = nullptr;
    }
    if (map_) ::munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
  }

  std::istream& owner_;
  int fd_;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  MappedRange* watched_ = nullptr;
  bool cut_ = false;          // a mapping already gone was cut
  uint64_t mapped_size_ = 0;  // the size the last mapping had
  std::string path_;
  std::vector<char> buf_;
  std::optional<Error> error_;
};

InFile::InFile(const std::string& path) : std::istream(nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) open_error_ = SysError("open", path, errno);
  buf_ = std::make_unique<Buf>(*this, fd, path);
  rdbuf(buf_.get());
  if (fd < 0) setstate(std::ios::failbit);
}

InFile::~InFile() = default;

bool InFile::is_open() const { return buf_->is_open(); }

void InFile::close() { buf_->close(); }

std::optional<std::string_view> InFile::Map() { return buf_->Map(); }

std::optional<Error> InFile::MapError() const { return buf_->MapError(); }

std::optional<uint64_t> InFile::RegularSize() const { return buf_->RegularSize(); }

Result<size_t> InFile::ReadAt(uint64_t offset, char* to, size_t n) const {
  return buf_->ReadAt(offset, to, n);
}

Error ReadError(const std::istream& in) {
  if (const auto* buf = dynamic_cast<const InFile::Buf*>(in.rdbuf()); buf && buf->error()) {
    return *buf->error();
  }
  return Error("read: input/output error");
}

}  // namespace zorv::base
