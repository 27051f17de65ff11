// The DLL's entry point, which gives back what the DLL took from the host, and the C++ run
// time's per-thread exception state kept in the call instead of in thread-local storage.
// Built into the DLL only.
//
// The run time's own form of that state is an emulated thread-local variable, whose key
// winpthreads makes with a TLS index that is never given back and whose thread-exit
// callbacks run under the loader lock: every load and unload of the DLL by a host would
// cost the host one TLS index. Here it lives in the CallScope that each export (and each
// thread the DLL starts) sets up for its thread, so that nothing of it outlives a call.
#include <windows.h>

#include "platform/call_scope.h"
#include "platform/call_slot.h"

namespace {

// The state as the C++ ABI defines it: the caught exceptions and the count of uncaught
// ones, for the thread.
struct ExceptionState {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};
static_assert(sizeof(ExceptionState) <= 4 * sizeof(void*), "CallScope keeps room for it");

// For code of the DLL that runs outside every call, where nothing throws (static
// initialisation, DllMain): a throw there would otherwise have no state at all.
ExceptionState g_outsideCalls;

ExceptionState* State() {
  qv::platform::CallScope* scope = qv::platform::CallScope::Current();
  if (scope == nullptr) return &g_outsideCalls;
  return static_cast<ExceptionState*>(scope->runtimeState());
}

}  // namespace

extern "C" void* __cxa_get_globals() noexcept {
  return State();
}

extern "C" void* __cxa_get_globals_fast() noexcept {
  return State();
}

// libstdc++'s release of its emergency exception pool (an arena of about 73 KB taken from
// the heap when the DLL loads and otherwise never given back).
namespace __gnu_cxx {
void __freeres() noexcept;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // On FreeLibrary (reserved null) nothing of the DLL may stay behind in the host; at
  // process exit (reserved set) it all goes with the process.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    qv::platform::detail::ReleaseSlot();
    __gnu_cxx::__freeres();
  }
  return TRUE;
}
