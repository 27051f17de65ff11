// Running the built qvreimport tool from its tests, and reading its JSON Lines output.
// Each tool test target defines QV_TOOL as the tool's path.
#pragma once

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

}  // namespace qv::test
