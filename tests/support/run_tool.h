// Runs a program as a subprocess and captures its exit status and both output streams.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

struct ToolRun {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Arguments are quoted for the shell; stdin is empty.
ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args);

#if !defined(_WIN32)
// Starts a program in the background (output discarded) and returns its process id, -1
// on failure; KillProgram sends it SIGKILL and waits for it.
int StartProgram(const std::string& program, const std::vector<std::string>& args);
void KillProgram(int pid);
#endif

}  // namespace qvtest
