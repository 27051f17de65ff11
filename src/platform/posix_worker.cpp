#include <pthread.h>

#include <new>

#include "platform/worker.h"

namespace qv::platform {
namespace {

// A thread that has not begun never holds up Join here (no loader lock): the thread always
// runs the task, and Join waits for it.
struct Shared {
  pthread_t thread;
  std::function<void()> task;
};

void* RunTask(void* shared) {
  static_cast<Shared*>(shared)->task();
  return nullptr;
}

}  // namespace

bool Worker::Start(std::function<void()> task) {
  Join();
  auto* s = new (std::nothrow) Shared;
  if (!s) {
    task();
    return false;
  }
  s->task = std::move(task);
  if (::pthread_create(&s->thread, nullptr, RunTask, s) == 0) {
    handle_ = &s->thread;
    shared_ = s;
    return true;
  }
  s->task();
  delete s;
  return false;
}

void Worker::Join() {
  if (!handle_) return;
  auto* s = static_cast<Shared*>(shared_);
  ::pthread_join(s->thread, nullptr);
  delete s;
  handle_ = nullptr;
  shared_ = nullptr;
}

Lock::Lock() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_));
  ::pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), nullptr);
}
Lock::~Lock() {
  ::pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_));
}
void Lock::lock() {
  ::pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_));
}
void Lock::unlock() {
  ::pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

}  // namespace qv::platform
