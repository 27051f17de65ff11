#include <process.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <new>

#include "platform/call_scope.h"
#include "platform/worker.h"

namespace qv::platform {
namespace {

// Held by the Worker and by its thread; the last one to let go deletes it.
struct Shared {
  std::atomic<long> holders{2};
  std::atomic<bool> taken{false};
  std::function<void()> task;
  HMODULE module = nullptr;  // the reference the thread holds; null in a program's own code
};

bool Take(Shared& s) {
  bool expected = false;
  return s.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void LetGo(Shared* s) {
  if (s->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

// A reference to the DLL this code is in, so that it stays mapped while a thread runs it;
// null when the code is the program's own (which is never unloaded).
HMODULE ReferenceThisModule() {
  HMODULE module = nullptr;
  const auto address = reinterpret_cast<LPCWSTR>(&ReferenceThisModule);
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            address, &module) ||
      module == ::GetModuleHandleW(nullptr)) {
    return nullptr;
  }
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &module)) {
    return nullptr;
  }
  return module;
}

// Started through the run-time library, so that a task may use it as any thread does.
unsigned __stdcall RunTask(void* shared) {
  Shared* s = static_cast<Shared*>(shared);
  const HMODULE module = s->module;
  if (Take(*s)) {
    CallScope scope;
    s->task();
    s->task = nullptr;
  }
  LetGo(s);
  // Leaves the DLL's code and lets go of it in one step.
  if (module != nullptr) ::FreeLibraryAndExitThread(module, 0);
  return 0;
}

}  // namespace

bool Worker::Start(std::function<void()> task) {
  Join();
  std::unique_ptr<Shared> s(new (std::nothrow) Shared);
  if (!s) {
    task();
    return false;
  }
  s->task = std::move(task);
  s->module = ReferenceThisModule();
  const uintptr_t thread = ::_beginthreadex(nullptr, 0, RunTask, s.get(), 0, nullptr);
  if (thread == 0) {
    if (s->module != nullptr) ::FreeLibrary(s->module);
    s->task();
    return false;
  }
  handle_ = reinterpret_cast<void*>(thread);
  shared_ = s.release();
  return true;
}

void Worker::Join() {
  if (!handle_) return;
  Shared* s = static_cast<Shared*>(shared_);
  if (Take(*s)) {
    // The thread has not begun (under the loader lock it cannot): the task runs here, and
    // the thread ends as soon as it begins.
    s->task();
    s->task = nullptr;
  } else {
    ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  }
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  shared_ = nullptr;
  LetGo(s);
}

Lock::Lock() {
  static_assert(sizeof(SRWLOCK) <= sizeof(storage_));
  ::InitializeSRWLock(reinterpret_cast<SRWLOCK*>(storage_));
}
Lock::~Lock() = default;
void Lock::lock() {
  ::AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_));
}
void Lock::unlock() {
  ::ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_));
}

}  // namespace qv::platform
