// Running the built qvreimport tool from its tests, and reading its JSON Lines output.
// Each tool test target defines QV_TOOL as the tool's path.
#pragma once

#include <cstdlib>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace qv::test {

inline ToolRun Tool(const std::vector<std::string>& args) {
  return RunProgram(QV_TOOL, args);
}

// One JSON value per non-empty line; a line that is not JSON throws, failing the test.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// True when the shell command check succeeds: whether an outside program a test needs
// (a client, libtorrent's Python module) is there. Never under Wine, where none is.
inline bool Have(const std::string& check) {
#if defined(_WIN32)
  (void)check;
  return false;
#else
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

}  // namespace qv::test
