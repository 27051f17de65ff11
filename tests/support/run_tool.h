// Runs a program as a subprocess and captures its exit status and both output streams.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

struct ToolRun {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  // POSIX, when the tests run as root (who passes every permission check): the program
  // runs as the unprivileged user nobody. See CanRunAsNobody.
  bool asNobody = false;
  // POSIX: the program is killed after this many seconds (its status is then -1), so
  // that a program that blocks fails its test instead of hanging it. 0: no deadline.
  unsigned deadlineSeconds = 0;
};

// Arguments (UTF-8) are quoted for the shell; stdin is empty.
ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options = {});

// True when a program can be run so that permissions apply to it (not root, or root
// with setpriv to become nobody); false and the reason otherwise.
bool CanRunAsNobody(std::string& why);

// A program started in the background with its output streams in files, for tests that
// signal it while it runs (POSIX only).
class BackgroundRun {
 public:
  BackgroundRun(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& out, const std::filesystem::path& err);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  bool started() const { return pid_ > 0; }
  // Sends the signal (SIGINT, SIGTERM) to the program.
  bool Signal(int signal);
  // Waits for the program to end; its exit status, or -1 when it did not exit normally
  // or is not done within deadlineSeconds (it is then killed).
  int Wait(unsigned deadlineSeconds);

 private:
  long pid_ = -1;
};

#if !defined(_WIN32)
// Starts a program in the background (output discarded) and returns its process id, -1
// on failure; KillProgram sends it SIGKILL and waits for it.
int StartProgram(const std::string& program, const std::vector<std::string>& args);
void KillProgram(int pid);
#endif

}  // namespace qv::test
