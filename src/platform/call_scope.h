// What one call of the library keeps while it runs on its thread: the record of the last
// failure its caller owns, and the text services its names need.
#pragma once

#include <string>

namespace qv::platform {

// The file operations that change files (moves, durable writes, removals) record the last
// step that failed and the system's error into the record of the call running on the
// thread, when its caller gave one, so that a program calling the library can say why a
// migration failed. Nothing of it reaches the exported interface.
struct LastFailure {
  // "move", "create", "write", "copy", "remove", "link"; null: none
  const char* operation = nullptr;
  std::u16string path;
  int systemError = 0;  // errno on POSIX, GetLastError() on Windows
};

// What one call of the library keeps while it runs on its thread: the failure record its
// caller owns (or none), and the text services the call's names need (code page
// converters, the charset detector and on Windows the thread's entry into COM), made at
// their first use and released when the scope ends. Nothing of it outlives the scope.
//
// The scope is found through one system thread slot (a TLS index on Windows, a POSIX
// thread key) that holds a plain pointer to it: no thread-local object, nothing the run
// time registers or runs at thread exit, no allocation. A scope is made and destroyed on
// one thread, and puts back the scope it replaced. Where the slot cannot be had (the
// system has none left) the call runs without a scope: failures go unrecorded and each
// name's text services are made for it alone.
class CallScope {
 public:
  explicit CallScope(LastFailure* failures = nullptr);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The scope of the calling thread; null outside every scope. Leaves the system's
  // current error (errno, GetLastError) as it was.
  static CallScope* Current();

  LastFailure* failures() const { return failures_; }
  // The text services, owned by the platform's text code (null until first used).
  void*& textState() { return textState_; }
  // Room for the C++ run time's per-thread exception state while the call runs in the
  // Windows DLL (see win32_dll.cpp); zero at the start of the scope.
  void* runtimeState() { return runtime_; }

 private:
  CallScope* previous_ = nullptr;
  LastFailure* failures_ = nullptr;
  void* textState_ = nullptr;
  bool installed_ = false;
  alignas(void*) unsigned char runtime_[4 * sizeof(void*)] = {};
};

// Releases what the text services of a scope hold; called by ~CallScope.
void ReleaseTextState(void* textState);

// Records a failure into the record of the calling thread's scope (nothing without one).
// Leaves the system's current error (errno, and GetLastError on Windows) as it was. The
// second form takes a path in the system's own encoding (UTF-8 on POSIX).
void RecordFailure(const char* operation, const std::u16string& path, int systemError);
void RecordFailure(const char* operation, const std::string& nativePath, int systemError);

}  // namespace qv::platform
