#include "cli.h"

namespace qvtool {

int RunSample(const std::string& folder) {
  PrintError(folder, "the sample generator is not built yet");
  return kExitUsage;
}

}  // namespace qvtool
