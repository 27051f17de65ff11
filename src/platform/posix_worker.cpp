/*
 * Runs a task on a joinable thread, or in the caller when none can start.
 */
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace qv::platform {
namespace {

void* RunTask(void* task) {
  (*static_cast<std::function<void()>*>(task))();
  return nullptr;
}

}  // namespace

bool Worker::Start(std::function<void()> task) {
  Join();
  task_ = std::move(task);
  auto* thread = new (std::nothrow) pthread_t;
  // The thread calls task_ in place, so it must stay untouched until Join.
  if (thread && ::pthread_create(thread, nullptr, RunTask, &task_) == 0) {
    handle_ = thread;
    return true;
  }
  delete thread;
  // A false return therefore means the task already ran here, not that it was dropped.
  task_();
  task_ = nullptr;
  return false;
}

void Worker::Join() {
  if (!handle_) return;
  auto* thread = static_cast<pthread_t*>(handle_);
  ::pthread_join(*thread, nullptr);
  delete thread;
  handle_ = nullptr;
  task_ = nullptr;
}

}  // namespace qv::platform
