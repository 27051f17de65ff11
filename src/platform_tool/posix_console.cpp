#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform_tool/console.h"

namespace qv::platform {
namespace {

// The standard output the process had before the diversion; -1 while nothing is diverted.
int g_keptOutput = -1;
// The diversion's file, for reading (its own descriptor: descriptor 1 appends to it).
int g_diverted = -1;
off_t g_taken = 0;

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");
// When the first stop request came (CLOCK_MONOTONIC, nanoseconds); 0 before it.
std::atomic<int64_t> g_firstStopAt{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "written from a signal handler");
// One request can arrive twice: timeout(1) signals the program and then its own process
// group, which holds the program. A second request this soon after the first is that
// one; a person asking again to end at once takes longer.
constexpr int64_t kSameRequestNs = 250'000'000;

void OnStopRequest(int signal) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t at = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  int64_t first = 0;
  if (g_firstStopAt.compare_exchange_strong(first, at)) {
    g_stopRequested.store(true);
    return;
  }
  if (at - first < kSameRequestNs) return;
  // The second request is handled by the system's default action.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

}  // namespace

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

bool StdoutIsTerminal() {
  return isatty(g_keptOutput >= 0 ? g_keptOutput : STDOUT_FILENO) == 1;
}

bool DivertStandardOutput() {
  if (g_keptOutput >= 0) return true;
  ::fflush(stdout);
  const char* dir = ::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/qvreimport-output-XXXXXX";
  int file = ::mkstemp(pattern.data());
  if (file < 0) return false;
  ::unlink(pattern.c_str());
  int reader = ::fcntl(file, F_DUPFD_CLOEXEC, 3);
  int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // Appending: writers on descriptor 1 never land where an emptied file used to end.
  bool ok = reader >= 0 && kept >= 0 && ::fcntl(file, F_SETFL, O_APPEND) == 0 &&
            ::dup2(file, STDOUT_FILENO) == STDOUT_FILENO;
  ::close(file);
  if (!ok) {
    if (reader >= 0) ::close(reader);
    if (kept >= 0) ::close(kept);
    return false;
  }
  // Text printed without a line end must reach the file when it is printed, not at exit.
  ::setvbuf(stdout, nullptr, _IONBF, 0);
  g_keptOutput = kept;
  g_diverted = reader;
  g_taken = 0;
  return true;
}

bool WriteStandardOutput(const char* data, size_t size) {
  const int fd = g_keptOutput >= 0 ? g_keptOutput : STDOUT_FILENO;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void TakeDivertedOutput(std::string& out, bool restart) {
  if (g_diverted < 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::pread(g_diverted, buffer, sizeof buffer, g_taken);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    g_taken += n;
  }
  if (restart && ::ftruncate(STDOUT_FILENO, 0) == 0) g_taken = 0;
}

void CatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopRequest;
  sigemptyset(&action.sa_mask);
  // Calls under way must not see interrupted system calls.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM}) {
    // A signal ignored from the start (a background job, nohup) stays ignored.
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

bool StopRequested() {
  return g_stopRequested.load();
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string SystemErrorText(int systemError) {
  char buffer[256] = {};
  // The GNU strerror_r returns its text, which need not be in the buffer; the POSIX one
  // fills the buffer and returns 0.
  auto text = [&](auto result) -> const char* {
    if constexpr (std::is_same_v<decltype(result), int>) {
      return result == 0 ? buffer : nullptr;
    } else {
      return result;
    }
  };
  const char* s = text(::strerror_r(systemError, buffer, sizeof buffer));
  if (!s || !*s) return "error " + std::to_string(systemError);
  return s;
}

}  // namespace qv::platform
