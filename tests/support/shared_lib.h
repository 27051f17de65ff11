// The real shared library (libQVReImport.so / QVReImport.dll), loaded at run time so
// tests exercise the exported ABI exactly as a host does.
#pragma once

#include <string>

#include "qvreimport.h"

namespace qv::test {

struct SharedLib {
  using ImportFn = decltype(&QVReImport);
  using ImportV2Fn = decltype(&QVReImport_V2);
  using FreeFn = decltype(&QVReImport_V2_Free);

  ImportFn Import = nullptr;
  ImportV2Fn ImportV2 = nullptr;
  FreeFn Free = nullptr;

  // Loaded once per process; aborts the test binary with a message when it cannot be.
  static const SharedLib& Get();
};

// Convenience wrappers over the ABI taking and returning std::u16string.
struct V2Result {
  int32_t code = -1;
  bool recordGiven = false;
  uint32_t taskType = 0;
  bool linkNull = true, torrentNull = true, textNull = true;
  std::u16string link, torrentPath, httpText;
  uint32_t httpFlag = 0;
  uint32_t padding0 = 0, padding1 = 0;
};
V2Result CallV2(const std::u16string& tempPath, const std::u16string& configDir);

struct V1Result {
  int32_t code = -1;
  uint32_t taskType = 0xDEADBEEF;
  std::u16string link, torrentPath;
  int32_t linkLength = -7, torrentLength = -7;
};
V1Result CallV1(const std::u16string& tempPath, const std::u16string& configDir,
                int32_t capacity = 1024);

}  // namespace qv::test
