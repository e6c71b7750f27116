#include "base/mem.h"

#include <sys/mman.h>

#include <cstdint>

namespace zorv::base::mem {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Below this the faults saved are not worth a system call.
constexpr size_t kWorthAdvising = size_t{16} << 20;

}  // namespace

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
