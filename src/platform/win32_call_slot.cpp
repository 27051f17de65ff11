// The call slot as a TLS index, taken at first use and given back when the DLL unloads.
#include <windows.h>

#include <atomic>

#include "platform/call_slot.h"

namespace qv::platform::detail {
namespace {

std::atomic<DWORD> g_index{TLS_OUT_OF_INDEXES};

// Two threads may both take an index at first; the one that loses gives its own back. A
// failure is not remembered: the next call tries again.
DWORD Index() {
  DWORD index = g_index.load(std::memory_order_acquire);
  if (index != TLS_OUT_OF_INDEXES) return index;
  const DWORD fresh = ::TlsAlloc();
  if (fresh == TLS_OUT_OF_INDEXES) return fresh;
  if (!g_index.compare_exchange_strong(index, fresh, std::memory_order_acq_rel)) {
    ::TlsFree(fresh);
    return index;
  }
  return fresh;
}

}  // namespace

void* SlotValue() {
  const DWORD index = g_index.load(std::memory_order_acquire);
  if (index == TLS_OUT_OF_INDEXES) return nullptr;
  // TlsGetValue clears the last error when it succeeds.
  const DWORD saved = ::GetLastError();
  void* value = ::TlsGetValue(index);
  ::SetLastError(saved);
  return value;
}

bool SetSlotValue(void* value) {
  const DWORD saved = ::GetLastError();
  const DWORD index = Index();
  const bool set = index != TLS_OUT_OF_INDEXES && ::TlsSetValue(index, value);
  ::SetLastError(saved);
  return set;
}

void ReleaseSlot() {
  const DWORD index = g_index.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
  if (index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
}

}  // namespace qv::platform::detail
