// Hints to the kernel about large buffers of the program's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv::base::mem {

// Reserves room for `bytes` in `buf` and, for a large one, asks that it be backed by huge pages
// where the machine offers them on request: a buffer filled front to back then takes a page
// fault per 2 MiB instead of per 4 KiB, which on a virtual machine is much of its filling time.
// Pages never written still cost nothing. Only a hint: where it is refused nothing changes.
void ReserveLarge(std::string& buf, size_t bytes);

// The same request for the whole huge pages inside [data, data + bytes), memory of the caller's
// own allocation not yet written (a vector's fresh capacity, say). Only a hint, as above.
void AdviseHuge(void* data, size_t bytes);

// For a reader that keeps most of what it reads in many small allocations: while it lives, the
// heap grows in large steps, and Advise asks that what it grew since the last call be backed by
// huge pages, so that the reading takes a fault per 2 MiB instead of per 4 KiB. Called often
// (it costs nothing while the heap has not grown), little of a step is written before it is
// advised. Only a hint; memory already held stays as it is.
//
// Process-wide state, written down in ARCHITECTURE.md:
// - The step is glibc's M_TOP_PAD, one setting of the whole process, which other threads'
//   allocations meet as well while a HugeHeap lives. Its end sets glibc's default step
//   (128 KiB) again: what was there, as nothing in the program sets it otherwise (a step given
//   by GLIBC_TUNABLES or MALLOC_TOP_PAD_ is not brought back).
// - Setting it at all switches glibc's sliding mmap threshold off for the rest of the process,
//   as any mallopt of the heap's parameters does; glibc has no way to switch it on again. The
//   threshold stays where it stood, so the program's large allocations keep going where they
//   went; only its growth after later frees of large blocks is lost.
// - Not nestable, and main thread only: Advise reads the main arena, which only the main
//   thread's allocations are sure to use. A HugeHeap made while another lives, or off the main
//   thread, does nothing at all.
class HugeHeap {
 public:
  HugeHeap();
  ~HugeHeap();
  HugeHeap(const HugeHeap&) = delete;
  HugeHeap& operator=(const HugeHeap&) = delete;

  void Advise();

 private:
  bool active_ = false;    // this one set the step (the only live one, on the main thread)
  uintptr_t advised_ = 0;  // the end of the heap as last advised
};

}  // namespace zorv::base::mem
