#include "base/mem.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace zorv::base::mem {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Below this the faults saved are not worth a system call.
constexpr size_t kWorthAdvising = size_t{16} << 20;

// The heap's step while a HugeHeap lives, and glibc's own otherwise (mallopt(3): 128*1024). The
// huge page that a step's end cuts in two is taken in small pages, 512 faults each time, so the
// steps are long; what a step reserves beyond what is written costs address space only.
constexpr int kHugeTopPad = 128 << 20;
constexpr int kDefaultTopPad = 128 << 10;

std::atomic<bool> live{false};  // a HugeHeap holds the step

}  // namespace

HugeHeap::HugeHeap() {
  if (::gettid() != ::getpid() || live.exchange(true)) return;
  active_ = true;
  (void)::mallopt(M_TOP_PAD, kHugeTopPad);
  advised_ = reinterpret_cast<uintptr_t>(::sbrk(0));
}

HugeHeap::~HugeHeap() {
  if (!active_) return;
  (void)::mallopt(M_TOP_PAD, kDefaultTopPad);
  live.store(false);
}

void HugeHeap::Advise() {
  if (!active_) return;
  const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
  if (end == static_cast<uintptr_t>(-1)) return;
  if (end <= advised_) {
    // A heap that shrank grows back without the advice.
    advised_ = end;
    return;
  }
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = advised_ & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
  advised_ = end;
}

void ReserveLarge(std::string& buf, size_t bytes) {
  buf.reserve(bytes);
  if (buf.capacity() < kWorthAdvising) return;
  AdviseHuge(buf.data(), buf.capacity());
}

void AdviseHuge(void* data, size_t bytes) {
  // Only whole huge pages inside the allocation are advised.
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zorv::base::mem
