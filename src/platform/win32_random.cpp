// The system's random source.
#include <windows.h>
// After windows.h, which it needs.
#include <ntsecapi.h>

#include "platform/temporary_names.h"

namespace qv::platform {

bool RandomBytes(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    if (!RtlGenRandom(bytes, chunk)) return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace qv::platform
