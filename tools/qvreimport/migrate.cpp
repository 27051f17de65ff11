#include <iostream>

#include "api/import_job.h"
#include "api/task_files.h"
#include "call.h"
#include "cli.h"
#include "output.h"
#include "platform/files.h"

namespace qvtool {

int RunMigrate(const MigrateOptions& options) {
  // Arguments are taken as file system paths in the platform's own spelling (on Windows
  // '/' becomes '\'), so that they reach the library as a host would pass them.
  std::filesystem::path path = ArgumentPath(options.tempPath);
  if constexpr (sizeof(std::filesystem::path::value_type) == 1) {
    if (ToU16(options.tempPath).empty()) {
      PrintError(options.tempPath, "the name is not valid UTF-8");
      return kExitUsage;
    }
  }
  std::u16string temp = PathU16(path);
  std::u16string dir = PathU16(ArgumentPath(options.configDir));
  // The library does not need the temporary file itself (an interrupted migration may
  // have renamed it already), but a path naming nothing of the download is a mistake.
  const qv::platform::EntryKind entry = qv::platform::FindEntry(temp);
  if (entry == qv::platform::EntryKind::kDirectory) {
    PrintError(options.tempPath, "is a folder, not the temporary file of a download");
    return kExitUsage;
  }
  if (entry == qv::platform::EntryKind::kNone) {
    qv::TaskFiles tf{temp, {}};
    const bool renamed =
        tf.Form() == qv::TempForm::kLegacy && qv::platform::ExistsAsFile(tf.NewTempPath());
    if (!renamed) {
      PrintNotFound(options.tempPath);
      return kExitUsage;
    }
  }
  if (!options.configDir.empty() && !IsFolderArgument(options.configDir)) {
    PrintBadConfigDir(options.configDir);
    return kExitUsage;
  }

  CallOutcome o = CallLibrary(temp, dir, false);
  qv::TaskFiles tf{temp, {}};
  // A legacy name whose download was migrated before has no configuration left: the
  // download is what its current-form name reads back, not "no task".
  std::u16string readBack;
  if (o.code == qv::kNoTask && tf.Form() == qv::TempForm::kLegacy &&
      qv::ImportJob(tf.NewTempPath(), dir).Locate() == qv::kOk) {
    readBack = tf.NewTempPath();
    o = CallLibrary(readBack, dir, false);
  }
  const uint32_t kind = o.type                                ? o.type
                        : tf.Form() == qv::TempForm::kCurrent ? tf.CurrentKind()
                                                              : tf.LegacyKind();
  if (!o.libraryOutput.empty()) {
    PrintError(options.tempPath, "library output: " + LibraryText(o.libraryOutput));
  }
  if (options.json) {
    nlohmann::json j = {{"path", options.tempPath},
                        {"result", ResultName(o.code)},
                        {"code", o.code},
                        {"type", kind},
                        {"typeName", TypeName(kind)},
                        {"link", o.link},
                        {"torrentPath", o.torrentPath},
                        {"httpFlag", o.httpFlag},
                        {"httpText", o.httpText}};
    if (!o.reason.empty()) j["reason"] = o.reason;
    j["alreadyMigrated"] = !readBack.empty();
    if (!readBack.empty()) j["readBack"] = ToU8(readBack);
    if (!o.libraryOutput.empty()) j["libraryOutput"] = EscapeBytes(o.libraryOutput);
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cout << "result:  " << ResultName(o.code) << " (" << o.code << ")\n";
    if (!readBack.empty() && o.code == 0) {
      std::cout << "already migrated: read back from " << TextField(ToU8(readBack)) << "\n";
    }
    std::cout << "type:    " << TypeName(kind) << " (" << kind << ")\n"
              << "link:    " << TextField(o.link) << "\n"
              << "torrent: " << TextField(o.torrentPath) << "\n";
    if (o.httpFlag != 0xFFFFFFFFu) std::cout << "http flag: " << o.httpFlag << "\n";
    if (!o.httpText.empty()) std::cout << "http text: " << TextField(o.httpText) << "\n";
    if (!o.reason.empty()) std::cout << "reason:  " << TextField(o.reason) << "\n";
  }
  return o.code == 0 ? 0 : kExitCodeBase + o.code;
}

}  // namespace qvtool
