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

}  // namespace qvtest
