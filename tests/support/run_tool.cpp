#include "support/run_tool.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qv::test {
namespace {

std::string Quote(const std::string& s) {
#if defined(_WIN32)
  // Backslashes before the closing quote are doubled, or the last would escape it.
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + s + std::string(trailing, '\\') + "\"";
#else
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
#endif
}

// A file that cannot be opened reads as an empty string, the same as a program that printed
// nothing.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#if !defined(_WIN32)
bool IsRoot() {
  return ::geteuid() == 0;
}
#endif

}  // namespace

ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options) {
  TempDir capture;
  std::string cmd = Quote(program);
  for (const std::string& a : args) cmd += " " + Quote(a);
  const auto out = capture / "out", err = capture / "err";
#if defined(_WIN32)
  (void)options;
  cmd += " <NUL >" + Quote(out.string()) + " 2>" + Quote(err.string());
  // cmd.exe drops the first and the last quote of a line that starts with one.
  cmd = "\"" + cmd + "\"";
#else
  if (options.asNobody && IsRoot()) {
    cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd;
    // nobody writes its output where it may.
    std::filesystem::permissions(capture.path(), std::filesystem::perms::all);
  }
  if (options.deadlineSeconds) {
    cmd = "timeout -s KILL " + std::to_string(options.deadlineSeconds) + " " + cmd;
  }
  cmd += " </dev/null >" + Quote(out.string()) + " 2>" + Quote(err.string());
#endif
#if defined(_WIN32)
  // The command is UTF-8; the narrow system() would read it in the ANSI code page.
  const std::filesystem::path line(std::u8string(cmd.begin(), cmd.end()));
  // Under load, Wine's cmd.exe now and then fails to start a program that it starts at
  // the next try ("Can't recognize ... as an internal or external command"). 9009 says
  // the program never ran, so a second try cannot make anything happen twice.
  int raw = ::_wsystem(line.c_str());
  for (int retry = 0; raw == 9009 && retry < 3; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    raw = ::_wsystem(line.c_str());
  }
#else
  int raw = std::system(cmd.c_str());
#endif
  ToolRun run;
#if defined(_WIN32)
  run.status = raw;
#else
  run.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
  // timeout's status for a program it killed.
  if (options.deadlineSeconds && run.status == 137) run.status = -1;
#endif
  run.out = Slurp(out);
  run.err = Slurp(err);
  return run;
}

bool CanRunAsNobody(std::string& why) {
#if defined(_WIN32)
  why = "permissions are not POSIX permissions here";
  return false;
#else
  if (!IsRoot()) return true;
  // Tries the same setpriv options as RunProgram on a harmless command, so a missing tool shows up
  // here as a reason.
  if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
    why = "running as root and setpriv cannot drop to nobody";
    return false;
  }
  return true;
#endif
}

BackgroundRun::BackgroundRun(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& out, const std::filesystem::path& err) {
#if defined(_WIN32)
  (void)program, (void)args, (void)out, (void)err;
#else
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string outPath = out.string(), errPath = err.string();
  // Everything the child needs is made before the fork: it may only make system calls.
  std::vector<char*> raw;
  // These pointers point into argv's strings, so argv must not change or go away before the exec.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent sees a
    // failed open or exec only as status 127 from Wait; started() is still true.
    if (o < 0 || e < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(program.c_str(), raw.data());
    ::_exit(127);
  }
  pid_ = pid;
#endif
}

BackgroundRun::~BackgroundRun() {
  // A zero deadline polls once, then kills, so no child outlives this object or stays a zombie.
  if (pid_ > 0) Wait(0);
}

bool BackgroundRun::Signal(int signal) {
#if defined(_WIN32)
  (void)signal;
  return false;
#else
  // The check matters: kill with -1 would signal every process the user may signal. After Wait,
  // pid_ is -1, so a reused pid is never hit.
  return pid_ > 0 && ::kill(static_cast<pid_t>(pid_), signal) == 0;
#endif
}

int BackgroundRun::Wait(unsigned deadlineSeconds) {
#if defined(_WIN32)
  (void)deadlineSeconds;
  return -1;
#else
  if (pid_ <= 0) return -1;
  const pid_t pid = static_cast<pid_t>(pid_);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  int raw = 0;
  for (;;) {
    // Polled before the clock is checked, so a program that has already ended gives its real
    // status even with a deadline of 0.
    pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    if (done < 0 || std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
}

#if !defined(_WIN32)
int StartProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(program.c_str(), raw.data());
    ::_exit(127);
  }
  return pid;
}

// Takes a pid from a successful StartProgram that has not been reaped yet; -1 would reach far
// beyond one program.
void KillProgram(int pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}
#endif

}  // namespace qv::test
