// Hints to the kernel about large buffers of the program's own.
#pragma once

#include <cstddef>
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

}  // namespace zorv::base::mem
