#include "call.h"

#include "api/import_job.h"
#include "api/results.h"
#include "cli.h"
#include "output.h"
#include "platform/call_scope.h"
#include "platform_tool/console.h"
#include "torrent/torrent_file.h"

namespace qvtool {
namespace {

std::string Failure(const qv::platform::LastFailure& f) {
  return "cannot " + std::string(f.operation) + " " + ToU8(f.path) + ": " +
         qv::platform::SystemErrorText(f.systemError);
}

// The reason of a failed call; empty when there is nothing to add to the code.
std::string ReasonOf(const qv::ImportJob& job, int32_t code, const std::u16string& configDir,
                     const qv::platform::LastFailure& failure) {
  const qv::TaskFiles& tf = job.taskFiles;
  const uint32_t kind = tf.Form() == qv::TempForm::kCurrent ? tf.CurrentKind() : tf.LegacyKind();
  switch (code) {
    case qv::kNoTask: {
      if (kind == qv::kKindBt && job.parsedTorrent) {
        std::u16string suffix = tf.ConfigSuffix();
        std::string name = qv::HexUpper(job.parsedTorrent->info.InfoHash) + "." + ToU8(suffix);
        if (configDir.empty()) {
          return "no configuration " + name +
                 ": BitTorrent configurations are looked for in the folder given with "
                 "--config-dir, and none was given";
        }
        return "no configuration " + ToU8(job.configDir) + name;
      }
      std::u16string cfg = tf.ConfigPathFor();
      if (cfg.empty()) return "not the name of a temporary file of a download";
      return "no configuration " + ToU8(cfg);
    }
    case qv::kLoadFailed:
      if (!job.failure.ok()) return "cannot read or decode " + FailureText(job.failure);
      return "cannot read or decode " + ToU8(tf.cfgPath);
    case qv::kTorrentNotFound: {
      std::string reason =
          "no .torrent listing " + ToU8(tf.TaskFileName()) + " in its folder or above";
      if (!job.failure.ok()) reason += "; passed over " + FailureText(job.failure);
      return reason;
    }
    case qv::kRenameFailed:
    case qv::kCommitFailed: {
      const qv::platform::LastFailure& f = failure;
      // Only a record of the failing stage: moves that found nothing to move (files of a
      // torrent not downloaded) are recorded too, and come before the context is written.
      const std::string op = f.operation ? f.operation : "";
      const bool moving = op == "move" || op == "copy";
      if (!op.empty() && (code == qv::kRenameFailed ? op != "write" : !moving)) return Failure(f);
      if (code == qv::kCommitFailed && tf.Form() == qv::TempForm::kNone) {
        return "the temporary name has no known form";
      }
      return "the system gave no reason";
    }
    default:
      return {};
  }
}

}  // namespace

CallOutcome CallLibrary(const std::u16string& tempPath, const std::u16string& configDir,
                        bool dryRun, qv::TorrentCatalogue* torrents) {
  CallOutcome o;
  // The call's own record of its last failing step, read for the reason below.
  qv::platform::LastFailure failure;
  qv::platform::CallScope scope(&failure);
  const size_t ticket = BeginLibraryCall(ToU8(tempPath));
  qv::ImportJob job(tempPath, configDir);
  job.torrents = torrents;
  qv::ImportResult rc;
  qv::JobResults results;
  // As the export does: nothing the job throws (memory running out) leaves the call, and
  // what the line reports is built before the commit, after which nothing may fail.
  try {
    rc = job.Locate();
    if (rc == qv::kOk) rc = job.Load();
    if (rc == qv::kOk) results = qv::PrepareResults(job);
    if (rc == qv::kOk && !dryRun) rc = job.Commit();
  } catch (...) {
    o.libraryOutput = EndLibraryCall(ticket);
    o.code = qv::kLoadFailed;
    o.reason = "the call failed: out of memory";
    return o;
  }
  o.libraryOutput = EndLibraryCall(ticket);
  o.code = rc;
  if (rc != qv::kOk) {
    o.reason = ReasonOf(job, o.code, configDir, failure);
    return o;
  }
  if (!job.context) return o;
  o.type = results.taskType;
  o.link = ToU8(results.link);
  o.torrentPath = ToU8(results.torrentPath);
  if (results.haveHttpInfo) {
    o.httpFlag = results.http.HttpFlag;
    o.httpText = ToU8(results.http.HttpText);
  }
  return o;
}

}  // namespace qvtool
