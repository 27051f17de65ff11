// Naming of a download's temporary and configuration files.
//
//   kind  legacy temp  current temp  legacy config   current config
//   1     np           qvnp          np.cfg          qvnp.cfg
//   2     emule.np     emule.qvnp    emule.np.cfg    qvemule.cfg
//   3     bt.np        bt.qvnp       bt.cfg          qvbt.cfg
// A dot separates a suffix from what precedes it. Every comparison is an exact
// comparison of UTF-16 units (case-sensitive), and the kind tests look anywhere in the
// path, so a folder name can decide the kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

bool IsBtConfigPath(const std::u16string& cfgPath);

}  // namespace qv
