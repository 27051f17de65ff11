// Threads: a plain lock, and one task run on a thread of its own. The library makes no
// thread and no lock but these (it is a guest in its host's process).
#pragma once

#include <functional>

namespace qv::platform {

// A plain lock (an SRW lock on Windows, a POSIX mutex elsewhere): no allocation, no
// handle, nothing kept by the run time, so it may live in a static or in any object.
// Not recursive. BasicLockable, for std::lock_guard.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock();
  void unlock();

 private:
  alignas(void*) unsigned char storage_[64];
};

// One task run on a thread of its own, so that a long computation over memory (a digest)
// overlaps the caller's own work. The task must not touch what the caller changes before
// Join; Join (or the destructor) is its only synchronisation. A Worker neither copies nor
// moves.
//
// Join never waits for a thread that has not begun: the task is claimed by whichever
// comes first, the thread or Join, and a Join that finds it unclaimed runs it on the
// calling thread. So a call made where no new thread can begin (under the Windows loader
// lock, from a DllMain) still ends. A thread that begins after that finds nothing to do;
// on Windows it holds a reference to the module whose code it runs, so that a DLL
// unloaded meanwhile stays mapped until the thread has left it. Otherwise Join waits
// until the thread has ended.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Join(); }

  // Runs task on a thread of its own, or here before returning when the system starts no
  // thread; either way Join waits for it. One task at a time: a task still running is
  // waited for first. True when the task went to a thread.
  bool Start(std::function<void()> task);
  // Waits until the task has ended (running it here if no thread has taken it); returns at
  // once when none is running.
  void Join();

 private:
  void* handle_ = nullptr;
  void* shared_ = nullptr;  // what the thread and Join share (the task, who took it)
};

}  // namespace qv::platform
