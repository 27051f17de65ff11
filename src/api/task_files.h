// A download's pair of temporary and configuration path, with the naming operations the
// job and the commit use. The names and the rules that read them are base/download_names.h;
// these only apply them to the pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/download_names.h"
#include "base/paths.h"
#include "base/task_kind.h"

namespace qv {

struct TaskFiles {
  std::u16string tempPath;
  std::u16string cfgPath;

  TempForm Form() const;
  TaskKind LegacyKind() const;
  TaskKind CurrentKind() const;
  std::u16string TempSuffix() const;
  std::u16string BaseName() const;
  std::u16string TaskFileName() const;
  std::u16string ConfigSuffix() const;
  std::u16string ConfigPathFor() const;
  std::u16string NewConfigPath() const;
  std::u16string NewTempPath() const;
  void RemoveLegacyConfig() const;
};

}  // namespace qv
