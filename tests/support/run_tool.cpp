#include "support/run_tool.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qvtest {
namespace {

std::string Quote(const std::string& s) {
#if defined(_WIN32)
  return "\"" + s + "\"";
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

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir capture;
  std::string cmd = Quote(program);
  for (const std::string& a : args) cmd += " " + Quote(a);
  const auto out = capture / "out", err = capture / "err";
#if defined(_WIN32)
  cmd += " <NUL >" + Quote(out.string()) + " 2>" + Quote(err.string());
  // cmd.exe drops the first and the last quote of a line that starts with one.
  cmd = "\"" + cmd + "\"";
#else
  cmd += " </dev/null >" + Quote(out.string()) + " 2>" + Quote(err.string());
#endif
  int raw = std::system(cmd.c_str());
  ToolRun run;
#if defined(_WIN32)
  run.status = raw;
#else
  run.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
#endif
  run.out = Slurp(out);
  run.err = Slurp(err);
  return run;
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

void KillProgram(int pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}
#endif

}  // namespace qvtest
