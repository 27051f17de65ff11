#include <process.h>
#include <windows.h>

#include "platform/platform.h"

namespace qv::platform {
namespace {

// Started through the run-time library, so that a task may use it as any thread does.
unsigned __stdcall RunTask(void* task) {
  (*static_cast<std::function<void()>*>(task))();
  return 0;
}

}  // namespace

bool Worker::Start(std::function<void()> task) {
  Join();
  task_ = std::move(task);
  const uintptr_t thread = ::_beginthreadex(nullptr, 0, RunTask, &task_, 0, nullptr);
  if (thread != 0) {
    handle_ = reinterpret_cast<void*>(thread);
    return true;
  }
  task_();
  task_ = nullptr;
  return false;
}

void Worker::Join() {
  if (!handle_) return;
  ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  task_ = nullptr;
}

}  // namespace qv::platform
