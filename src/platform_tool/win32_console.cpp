#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <atomic>

#include "base/utf.h"
#include "platform_tool/console.h"

namespace qv::platform {
namespace {

// The standard output the process had before the diversion (a run-time descriptor);
// -1 while nothing is diverted.
int g_keptOutput = -1;
// The diversion's file, opened a second time for reading and emptying, so that its file
// pointer is not the one the writers on descriptor 1 move.
HANDLE g_diverted = INVALID_HANDLE_VALUE;
uint64_t g_taken = 0;

std::atomic<bool> g_stopRequested{false};

// Windows ends a process whose console is closed, or whose system shuts down, as soon as
// its handler returns, and at the latest after about 5 s. The handler runs on
// a thread of its own: it holds the process that long, so that the main thread can finish
// the calls under way and print its summary; the process's own exit ends the wait.
constexpr DWORD kClosingGraceMs = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    g_stopRequested.store(true);
    ::Sleep(kClosingGraceMs);
    return TRUE;
  }
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second request goes on to the default handler, which ends the process.
  return g_stopRequested.exchange(true) ? FALSE : TRUE;
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool StderrIsTerminal() {
  return IsConsole(GetStdHandle(STD_ERROR_HANDLE));
}

bool StdoutIsTerminal() {
  const int fd = g_keptOutput >= 0 ? g_keptOutput : 1;
  return IsConsole(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
}

bool DivertStandardOutput() {
  if (g_keptOutput >= 0) return true;
  ::fflush(stdout);
  wchar_t dir[MAX_PATH + 1] = {}, name[MAX_PATH + 1] = {};
  if (!::GetTempPathW(MAX_PATH + 1, dir) || !::GetTempFileNameW(dir, L"qvo", 0, name)) return false;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE writer = ::CreateFileW(name, GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (writer == INVALID_HANDLE_VALUE) {
    ::DeleteFileW(name);
    return false;
  }
  HANDLE reader = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_TEMPORARY, nullptr);
  const int kept = ::_dup(1);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_APPEND | _O_BINARY);
  bool ok = reader != INVALID_HANDLE_VALUE && kept >= 0 && fd >= 0 && ::_dup2(fd, 1) == 0;
  if (fd >= 0) {
    ::_close(fd);
  } else {
    ::CloseHandle(writer);
  }
  if (!ok) {
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
    if (kept >= 0) ::_close(kept);
    return false;
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
  // Text printed without a line end must reach the file when it is printed, not at exit.
  ::setvbuf(stdout, nullptr, _IONBF, 0);
  g_keptOutput = kept;
  g_diverted = reader;
  g_taken = 0;
  return true;
}

bool WriteStandardOutput(const char* data, size_t size) {
  const int fd = g_keptOutput >= 0 ? g_keptOutput : 1;
  while (size > 0) {
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int n = ::_write(fd, data, chunk);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void TakeDivertedOutput(std::string& out, bool restart) {
  if (g_diverted == INVALID_HANDLE_VALUE) return;
  char buffer[4096];
  for (;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(g_taken);
    at.OffsetHigh = static_cast<DWORD>(g_taken >> 32);
    DWORD n = 0;
    if (!::ReadFile(g_diverted, buffer, sizeof buffer, &n, &at) || n == 0) break;
    out.append(buffer, n);
    g_taken += n;
  }
  if (restart) {
    LARGE_INTEGER zero{};
    if (::SetFilePointerEx(g_diverted, zero, nullptr, FILE_BEGIN) && ::SetEndOfFile(g_diverted)) {
      g_taken = 0;
    }
  }
}

void CatchStopRequests() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() {
  return g_stopRequested.load();
}

std::string SystemErrorText(int systemError) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(systemError), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string units;
  for (DWORD i = 0; i < n; ++i) units.push_back(static_cast<char16_t>(text[i]));
  if (text) ::LocalFree(text);
  // The system's texts end with a full stop and a line end.
  while (!units.empty() && (units.back() == u'\r' || units.back() == u'\n' ||
                            units.back() == u' ' || units.back() == u'.')) {
    units.pop_back();
  }
  std::string out = Utf16ToUtf8(units);
  if (out.empty()) return "error " + std::to_string(systemError);
  return out;
}

}  // namespace qv::platform
