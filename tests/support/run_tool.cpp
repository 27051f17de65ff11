#include "support/run_tool.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <sys/wait.h>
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

}  // namespace qvtest
