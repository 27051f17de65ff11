/*
 * Turns the command's arguments into a list of distinct downloads, checks each against its data on
 * disk and writes resume state for one chosen client. RunExport settles usage errors first, then
 * hands each download to ExportOne, which checks it, has a writer draw up an ExportPlan and passes
 * that plan to Carry. Carry makes links, then copies, then small files, through helpers that
 * refuse to replace anything. An Outcome travels along this path, collecting status, reasons and
 * names, and is finally printed as text or as one JSON object per line. The status of the outcomes
 * also decides the exit code.
 */
#include "export.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "api/import_job.h"
#include "api/task_files.h"
#include "cli.h"
#include "discovery.h"
#include "export_writers.h"
#include "output.h"
#include "platform/files.h"
#include "platform/temporary_names.h"
#include "platform_tool/files.h"
#include "read_progress.h"
#include "verify_checks.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// The three flags say which kinds of download the client can resume; Takes reads them.
struct Client {
  const char* name;
  bool bittorrent, http, emule;
};
// The names are matched again as strings in ExportOne to choose the writer, and RunExport lists
// them in its error message, so a new row needs a change in both places. In ExportOne's BitTorrent
// branch a name it does not test for falls through to the aria2 writer.
const Client kClients[] = {{"libtorrent", true, false, false},
                           {"qbittorrent", true, false, false},
                           {"transmission", true, false, false},
                           {"aria2", true, true, false},
                           {"amule", false, false, true}};

// The match is exact, case included: "aria2" is found, "Aria2" gives null. The pointer leads into
// the static table, so it stays valid for the whole run.
const Client* FindClient(const std::string& name) {
  for (const Client& c : kClients) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// A kind that is none of the three is taken by no client, so a file of unknown kind ends as
// skipped.
bool Takes(const Client& c, uint32_t type) {
  return (type == qv::kKindBt && c.bittorrent) || (type == qv::kKindHttp && c.http) ||
         (type == qv::kKindEmule && c.emule);
}

// What became of one download.
struct Outcome {
  // Starts as the temporary file that was passed in and becomes the path the check reports.
  fs::path path;
  uint32_t type = 0;
  std::string status;  // "exported", "partial", "skipped"
  std::string reason;  // why skipped
  // In a dry run the same lists hold what would be written or linked; the printers change only the
  // labels. Names that Carry handled before a later step failed stay listed.
  std::vector<std::string> written, alreadyThere, linked, problems, notes;
  // BitTorrent.
  bool bt = false;
  // Pieces the download's context claims, those proven and put in the resume state, and the
  // difference: 100 claimed and 97 exported give 3 failed.
  uint64_t pieceCount = 0, claimed = 0, exported = 0, failed = 0;
  // HTTP/FTP.
  bool http = false;
  // Received bytes by the context's account, and those the client's format can keep.
  uint64_t claimedBytes = 0, exportedBytes = 0;
};

// A file put under a name that nothing holds yet: fill writes it whole under a temporary
// name beside it, then it is moved to the name without replacing anything, so that a
// client never finds half a file and nothing that appeared meanwhile is written over.
enum class Put { kWritten, kThere, kFailed };
Put PutNew(const fs::path& target, const std::function<bool(qv::platform::AppendFile&)>& fill) {
  const std::u16string to = PathU16(target);
  // Looked at before anything is filled, so that a repeated run does not copy gigabytes only to
  // find the name taken. The move below still guards against a file that appears after this look.
  if (!qv::platform::IsAbsent(to)) return Put::kThere;
  std::error_code ec;
  // The error is not looked at here: without the folder, Create fails for every slot and the
  // result is kFailed.
  fs::create_directories(target.parent_path(), ec);
  const std::u16string dir = PathU16(target.parent_path()) + u"/";
  const std::u16string name = PathU16(target.filename());
  // A temporary name that cannot be created, for instance because one is left from a broken run,
  // is passed over for the next slot. Once one is created the loop ends in that round, whatever
  // the outcome.
  for (unsigned slot = 0; slot < qv::platform::kTemporarySlots; ++slot) {
    const std::u16string temp = dir + qv::platform::TemporaryName(name, slot);
    qv::platform::AppendFile file;
    if (!qv::platform::AppendFile::Create(temp, file, false)) continue;
    // Synced before the move, so that the final name does not come to stand for data still waiting
    // to reach the disk. A failed fill or sync rules out the move.
    const bool whole = fill(file) && file.Sync();
    // Assigning an empty object gives up the open file before it is moved or removed; Windows
    // refuses to rename a file that is open without delete sharing.
    file = qv::platform::AppendFile();
    const qv::platform::MoveOutcome moved = whole ? qv::platform::MoveNoReplaceWithReason(temp, to)
                                                  : qv::platform::MoveOutcome::kFailed;
    // Every outcome but a finished move removes the temporary file, the lost race for the name
    // included.
    if (moved != qv::platform::MoveOutcome::kMoved) qv::platform::RemoveFile(temp);
    if (moved == qv::platform::MoveOutcome::kTargetExists) return Put::kThere;
    return moved == qv::platform::MoveOutcome::kMoved ? Put::kWritten : Put::kFailed;
  }
  return Put::kFailed;
}

Put PutBytes(const fs::path& target, const std::string& bytes) {
  return PutNew(target, [&](qv::platform::AppendFile& f) {
    return f.Append(bytes.data(), bytes.size());
  });
}

// The first length bytes of the source; a source that holds fewer fails the copy.
Put PutCopy(const PlannedCopy& c) {
  // Opened before PutNew, so that an unreadable source fails without a folder or temporary file
  // being made.
  qv::platform::File in =
      qv::platform::File::Open(PathU16(c.from), qv::platform::File::Mode::kRead);
  if (!in) return Put::kFailed;
  return PutNew(c.to, [&](qv::platform::AppendFile& out) {
    std::vector<char> buffer(size_t{8} << 20);
    // Counts down from the planned length rather than to the source's end, which leaves out
    // whatever follows. 20 MiB are read in steps of at most 8 MiB: 8, 8 and 4 when each read is
    // full.
    for (uint64_t left = c.length; left > 0;) {
      const size_t n =
          in.Read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
      // A read of nothing while bytes are still due means the source is too short or failed.
      // Returning false makes PutNew drop the partial copy.
      if (n == 0 || !out.Append(buffer.data(), n)) return false;
      left -= n;
    }
    return true;
  });
}

// A second name for the data where the client looks. One that is there already counts
// when it is the same file.
Put PutLink(const PlannedLink& l, std::string& why) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling symbolic link also counts as
  // something standing there. Only a regular file that is the same file as the source passes as
  // kThere.
  const fs::file_status st = fs::symlink_status(l.to, ec);
  if (fs::exists(st)) {
    std::error_code same;
    if (fs::is_regular_file(st) && fs::equivalent(l.from, l.to, same)) return Put::kThere;
    why = DisplayPath(l.to) + " stands there and is not the download's file";
    return Put::kFailed;
  }
  fs::create_directories(l.to.parent_path(), ec);
  // Fails by itself if the name was taken since the look above, so nothing is replaced. It also
  // overwrites ec, so a folder that could not be made is reported as the link's failure.
  fs::create_hard_link(l.from, l.to, ec);
  if (ec) {
    why = "no hard link " + DisplayPath(l.to) + ": " + ec.message() +
          (ec == std::errc::cross_device_link ? " (another volume)" : "");
    return Put::kFailed;
  }
  return Put::kWritten;
}

// Brings a plan to disk, or in a dry run only sorts its names by whether they are taken. The first
// failure ends it with status "skipped"; what was made before that stays, and a later run finds it
// as already there. The status is left alone on success, so the caller must have set it.
void Carry(const ExportPlan& plan, bool dryRun, Outcome& o) {
  for (const std::string& n : plan.notes) o.notes.push_back(n);
  // A refused plan may already hold links or files, so this has to come before any of them is
  // touched. Its notes are passed on all the same.
  if (!plan.refused.empty()) {
    o.status = "skipped";
    o.reason = plan.refused;
    return;
  }
  if (dryRun) {
    for (const PlannedLink& l : plan.links) {
      std::error_code ec;
      (fs::exists(fs::symlink_status(l.to, ec)) ? o.alreadyThere : o.linked)
          .push_back(DisplayPath(l.to));
    }
    for (const PlannedCopy& c : plan.copies) {
      (qv::platform::IsAbsent(PathU16(c.to)) ? o.written : o.alreadyThere)
          .push_back(DisplayPath(c.to));
    }
    for (const PlannedFile& f : plan.files) {
      (qv::platform::IsAbsent(PathU16(f.path)) ? o.written : o.alreadyThere)
          .push_back(DisplayPath(f.path));
    }
    return;
  }
  // The links first: resume files that name data the client cannot find would be worse
  // than none.
  for (const PlannedLink& l : plan.links) {
    std::string why;
    const Put p = PutLink(l, why);
    if (p == Put::kFailed) {
      o.status = "skipped";
      o.reason = why;
      return;
    }
    (p == Put::kWritten ? o.linked : o.alreadyThere).push_back(DisplayPath(l.to));
  }
  // Copies come before the small files because one of those may need the time of a copy made here:
  // aMule's .part.met carries that of its .part.
  for (const PlannedCopy& c : plan.copies) {
    const Put p = PutCopy(c);
    if (p == Put::kFailed) {
      o.status = "skipped";
      o.reason = "cannot copy " + DisplayPath(c.from) + " to " + DisplayPath(c.to);
      return;
    }
    (p == Put::kWritten ? o.written : o.alreadyThere).push_back(DisplayPath(c.to));
  }
  // Taken by value: the time is stamped into the bytes, and the plan is const.
  for (PlannedFile f : plan.files) {
    if (!f.stampFrom.empty()) {
      std::error_code ec;
      const fs::file_time_type when = fs::last_write_time(f.stampFrom, ec);
      // Four bytes are patched in place, so they must lie inside the contents: with stampAt 1 the
      // file needs at least 5 bytes.
      if (ec || f.stampAt + 4 > f.bytes.size()) {
        o.status = "skipped";
        o.reason = "cannot read the time of " + DisplayPath(f.stampFrom);
        return;
      }
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::file_clock::to_sys(when).time_since_epoch())
                               .count();
      // Seconds since the Unix epoch, lowest byte first: 0x65A0B1C2 is stored as C2 B1 A0 65.
      for (int i = 0; i < 4; ++i) f.bytes[f.stampAt + i] = static_cast<char>(seconds >> (8 * i));
    }
    const Put p = PutBytes(f.path, f.bytes);
    if (p == Put::kFailed) {
      o.status = "skipped";
      o.reason = "cannot write " + DisplayPath(f.path);
      return;
    }
    (p == Put::kWritten ? o.written : o.alreadyThere).push_back(DisplayPath(f.path));
  }
  // Nothing was written and something stood there already, as on a second run into the same place.
  // The status becomes "skipped", which also makes the exit code non-zero.
  if (o.written.empty() && !o.alreadyThere.empty()) {
    o.status = "skipped";
    o.reason = "already exported: its files stand there";
  }
}

Outcome ExportOne(const fs::path& temp, const Client& client, const ExportOptions& options,
                  const std::u16string& configDir, const CheckSettings& settings) {
  Outcome o;
  o.path = temp;
  // Assumed until something goes wrong: every refusal below or in Carry turns it into "skipped",
  // and the last step may lower it to "partial".
  o.status = "exported";
  // A download the client does not take is not read: its name tells its kind.
  o.type = qv::TaskFiles{PathU16(temp), {}}.CurrentKind();
  auto notTaken = [&] {
    o.status = "skipped";
    o.reason = std::string(client.name) + " takes no " + TypeName(o.type) + " downloads";
    return o;
  };
  if (!Takes(client, o.type)) return notTaken();
  // Without links this writer refuses every torrent, so the costly hashing is spared. The empty
  // ProvenBt is enough because PlanAria2Bt tests the link setting before it looks at the torrent.
  if (o.type == qv::kKindBt && std::string(client.name) == "aria2" && !options.link) {
    // Said before anything is read; the writer gives the same reason.
    Carry(PlanAria2Bt(ProvenBt{}, WriterSettings{}), options.dryRun, o);
    return o;
  }
  const DownloadCheck check = CheckDownload(temp, configDir, settings);
  o.path = check.path;
  o.type = check.type;
  for (const Problem& p : check.problems) o.problems.push_back(p.kind + ": " + p.message);
  for (const std::string& n : check.notes) o.notes.push_back(n);
  // Asked again because the first answer rested on the file's name, while this kind comes from the
  // check itself.
  if (!Takes(client, check.type)) return notTaken();
  WriterSettings ws;
  ws.into = ArgumentPath(options.into);
  ws.link = options.link;
  if (check.type == qv::kKindBt) {
    o.bt = true;
    ProvenBt bt;
    std::string why;
    // The path is tested first, so ProveBt does not run without a torrent; why is then still empty
    // and the fixed text stands in.
    if (check.torrentPath.empty() || !ProveBt(check, bt, why)) {
      o.status = "skipped";
      o.reason = why.empty() ? "no torrent" : why;
      return o;
    }
    o.pieceCount = bt.pieceCount;
    o.claimed = check.claimedPieces;
    o.exported = bt.Have();
    // The minimum keeps the unsigned subtraction from wrapping should more be exported than
    // claimed.
    o.failed = o.claimed - std::min(o.claimed, o.exported);
    ExportPlan plan;
    const std::string c = client.name;
    if (c == "libtorrent" || c == "qbittorrent") {
      plan = PlanLibtorrent(bt, ws, c == "qbittorrent");
    } else if (c == "transmission") {
      plan = PlanTransmission(bt, ws);
    } else {
      plan = PlanAria2Bt(bt, ws);
    }
    Carry(plan, options.dryRun, o);
  } else {
    ProvenHttp single;
    std::string why;
    if (!ProveHttp(check, configDir, single, why)) {
      o.status = "skipped";
      o.reason = why;
      return o;
    }
    o.http = true;
    o.claimedBytes = single.claimedBytes;
    if (check.type == qv::kKindHttp) {
      Carry(PlanAria2Http(single, ws, o.exportedBytes), options.dryRun, o);
    } else {
      // A file that claims to be whole and fails its ed2k hash proves none of its bytes.
      if (check.ed2kChecked && check.ed2kComputed != check.ed2kStored) single.received.clear();
      // Ends are exclusive: [0, 100) and [200, 350) add up to 250 bytes. After a failed hash the
      // list is empty and the sum stays 0.
      for (const auto& [b, e] : single.received) o.exportedBytes += e - b;
      Carry(PlanAmule(single, ws), options.dryRun, o);
    }
    // Bytes lost only to the client's format are noted but do not make the status "partial"; that
    // depends on the check alone.
    if (o.status == "exported" && o.exportedBytes < o.claimedBytes) {
      o.notes.push_back(std::to_string(o.claimedBytes - o.exportedBytes) +
                        " received bytes are not kept" +
                        (check.type == qv::kKindHttp
                             ? ": aria2 keeps whole pieces and the leading whole blocks of a "
                               "partial one"
                             : ""));
    }
  }
  if (o.status == "exported" && !check.Sound()) o.status = "partial";
  return o;
}

// A dry run changes two of the key names, so a reader of the output cannot take a plan for a
// finished export. The bytes and pieces objects appear only once the download got as far as its
// proof.
json ToJson(const Outcome& o, const std::string& client, bool dryRun) {
  json j = {{"path", DisplayPath(o.path)},
            {"typeName", TypeName(o.type)},
            {"client", client},
            {"status", o.status},
            {"dryRun", dryRun},
            {"problems", o.problems},
            {"notes", o.notes},
            {dryRun ? "wouldWrite" : "written", o.written},
            {dryRun ? "wouldLink" : "linked", o.linked},
            {"alreadyThere", o.alreadyThere}};
  if (!o.reason.empty()) j["reason"] = o.reason;
  if (o.http) j["bytes"] = {{"claimed", o.claimedBytes}, {"exported", o.exportedBytes}};
  if (o.bt) {
    j["pieces"] = {{"count", o.pieceCount},
                   {"claimed", o.claimed},
                   {"exported", o.exported},
                   {"failed", o.failed}};
  }
  return j;
}

void PrintText(const Outcome& o, bool dryRun) {
  std::string status = o.status == "exported" ? (dryRun ? "would export" : "exported")
                       : o.status == "partial" ? (dryRun ? "would export PART" : "PARTIAL")
                                               : "SKIPPED";
  // The longest label, "would export PART", has 17 characters, so 18 keeps the columns aligned
  // with a space between them.
  status.resize(18, ' ');
  std::string type = TypeName(o.type);
  type.resize(11, ' ');
  std::cout << status << type << DisplayPath(o.path);
  if (o.bt && o.status != "skipped") {
    std::cout << "  (" << o.exported << " of " << o.claimed << " claimed pieces";
    if (o.failed > 0) std::cout << "; " << o.failed << " failed on disk, left out";
    std::cout << ")";
  }
  if (o.http && o.status != "skipped") {
    std::cout << "  (" << HumanSize(static_cast<double>(o.exportedBytes)) << " of "
              << HumanSize(static_cast<double>(o.claimedBytes)) << " received kept)";
  }
  std::cout << "\n";
  if (!o.reason.empty()) std::cout << "    " << o.reason << "\n";
  for (const std::string& p : o.problems) std::cout << "    " << p << "\n";
  for (const std::string& f : o.linked) std::cout << (dryRun ? "    would link " : "    linked ") << f << "\n";
  for (const std::string& f : o.written) std::cout << (dryRun ? "    would write " : "    wrote ") << f << "\n";
  for (const std::string& f : o.alreadyThere) std::cout << "    already there, left as it is: " << f << "\n";
  for (const std::string& n : o.notes) std::cout << "    note: " << n << "\n";
}

}  // namespace

// Returns kExitUsage for a bad argument, 0 when every download was exported whole and discovery
// missed nothing, and kExitFailures otherwise.
int RunExport(const ExportOptions& options) {
  const Client* client = FindClient(options.client);
  if (!client) {
    PrintError(options.client,
               "unknown client (qbittorrent, transmission, libtorrent, aria2 or amule)");
    return kExitUsage;
  }
  std::error_code ec;
  if (!options.configDir.empty() && !IsFolderArgument(options.configDir)) {
    PrintBadConfigDir(options.configDir);
    return kExitUsage;
  }
  const fs::path into = ArgumentPath(options.into);
  if (fs::exists(into, ec) && !fs::is_directory(into, ec)) {
    PrintError(options.into, "not a folder");
    return kExitUsage;
  }
  const std::u16string configDir = PathU16(ArgumentPath(options.configDir));

  // Every download first, so that a bad argument stops the run before anything is read.
  std::vector<fs::path> targets;
  std::vector<fs::path> notMigrated;
  DiscoveryReport report;
  std::set<std::u16string> seen;
  // One torrent can have several temporary files, and all of them share the key made from its
  // path, so only the first becomes a target. The T marks such keys; a download without a torrent
  // is known by its own path.
  auto add = [&](const fs::path& temp, const fs::path& torrent) {
    const std::u16string key = torrent.empty() ? PathU16(temp) : u"T" + PathU16(torrent);
    if (seen.insert(key).second) targets.push_back(temp);
  };
  for (const std::string& arg : options.paths) {
    const fs::path p = ArgumentPath(arg);
    const fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) {
      for (const Download& d : FindDownloads(p, configDir, report)) {
        // The first current-form file stands for the whole download. If there is none, the
        // download is reported as not migrated instead of being read.
        auto current = std::find_if(d.files.begin(), d.files.end(), IsCurrentTemp);
        if (current == d.files.end()) {
          notMigrated.push_back(d.call);
        } else {
          add(*current, d.torrent);
        }
      }
    } else if (fs::is_regular_file(st) && IsCurrentTemp(p)) {
      // Finds the torrent that belongs to a file named directly, so that add builds the same key
      // as for one found through its folder, and naming both exports it once.
      qv::ImportJob job(PathU16(p), configDir);
      job.Locate();
      add(p, PathFromU16(job.torrentPath));
    } else if (fs::exists(st) && IsLegacyTemp(p)) {
      notMigrated.push_back(p);
    } else {
      PrintError(arg, !fs::exists(st) ? "not found"
                                      : "neither a folder nor a current-form temporary file");
      return kExitUsage;
    }
  }
  for (const std::string& w : report.warnings) PrintErrorLine("qvreimport: " + w);

  CheckSettings settings;
  settings.jobs = options.jobs ? options.jobs : DefaultJobs();
  // Shared by the check, the progress display and the closing summary. The settings hold its
  // address and lambdas that refer to locals here, so they must not outlive this function.
  std::atomic<uint64_t> bytes{0};
  settings.progress = &bytes;
  ReadProgress progress(targets.size(), bytes);
  size_t done = 0;
  if (progress.shown()) {
    settings.onRead = [&] { progress.Draw(done, false); };
    settings.onPlan = [&](uint64_t n) { progress.Plan(n); };
  }

  size_t exported = 0, partial = 0, skipped = 0;
  for (const fs::path& n : notMigrated) {
    Outcome o;
    o.path = n;
    // Asked with LegacyKind because the name still has the old form; ExportOne uses CurrentKind
    // for the others.
    o.type = qv::TaskFiles{PathU16(n), {}}.LegacyKind();
    o.status = "skipped";
    o.reason = "not migrated: run scan first";
    ++skipped;
    if (options.json) {
      std::cout << ToJson(o, client->name, options.dryRun).dump() << "\n";
    } else {
      PrintText(o, options.dryRun);
    }
  }
  for (const fs::path& t : targets) {
    const Outcome o = ExportOne(t, *client, options, configDir, settings);
    ++done;
    progress.Plan(0);
    // The progress line goes away before the result is printed and comes back after the flush, so
    // that the two do not mix on a terminal.
    progress.Erase();
    (o.status == "exported" ? exported : o.status == "partial" ? partial : skipped)++;
    if (options.json) {
      std::cout << ToJson(o, client->name, options.dryRun).dump() << "\n";
    } else {
      PrintText(o, options.dryRun);
    }
    std::cout.flush();
    progress.Draw(done, true);
  }
  // With JSON the summary goes to stderr, which leaves stdout with nothing but one object per
  // line.
  std::ostream& out = options.json ? std::cerr : std::cout;
  out << (options.json ? "" : "\n") << exported + partial + skipped << " download(s)"
      << (options.dryRun ? " looked at (dry run, nothing written): " : ": ") << exported
      << " exported whole, " << partial << " exported with claims left out, " << skipped
      << " skipped";
  if (report.unconvertible) {
    out << "; " << report.unconvertible << " name(s) not valid UTF-8 skipped";
  }
  if (report.unreadable) {
    out << "; " << report.unreadable << " folder(s) or entries could not be read";
  }
  out << "\n" << HumanSize(static_cast<double>(bytes.load())) << " read\n";
  // Names or folders that discovery had to pass over count against the run: 5 downloads exported
  // whole and one unreadable folder still give kExitFailures.
  const bool whole = report.unconvertible == 0 && report.unreadable == 0;
  return partial == 0 && skipped == 0 && whole ? 0 : kExitFailures;
}

}  // namespace qvtool
