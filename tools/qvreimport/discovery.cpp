#include "discovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "api/import_job.h"
#include "api/task_files.h"
#include "api/torrent_catalogue.h"
#include "base/download_names.h"
#include "base/native_path.h"
#include "base/paths.h"
#include "cli.h"
#include "output.h"
#include "platform/files.h"
#include "platform_tool/console.h"
#include "text/text.h"
#include "torrent/torrent_file.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

// Every regular file (or link to one) whose name is a temporary name of either form, as
// UTF-16 paths.
std::vector<std::u16string> FindCandidates(const fs::path& folder, DiscoveryReport& report) {
  std::vector<std::u16string> found;
  std::vector<fs::path> folders{folder};
  // A stop request ends the search too: nothing found is run after it.
  while (!folders.empty() && !qv::platform::StopRequested()) {
    fs::path dir = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      report.warnings.push_back(DisplayPath(dir) + ": cannot read the folder (" + ec.message() +
                                "); not scanned");
      ++report.unreadable;
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::u16string path;
      if (!qv::NativePathToUnits(entry.path(), path)) {
        report.warnings.push_back(DisplayPath(entry.path()) + ": name not valid UTF-8; skipped");
        ++report.unconvertible;
        continue;
      }
      std::error_code statEc;
      const fs::file_status own = entry.symlink_status(statEc);
      if (statEc) {
        report.warnings.push_back(DisplayPath(entry.path()) + ": cannot look at it (" +
                                  statEc.message() + "); not scanned");
        ++report.unreadable;
        continue;
      }
      if (fs::is_directory(own)) {
        folders.push_back(entry.path());
        continue;
      }
      if (qv::FormOfTempName(path) == qv::TempForm::kNone) continue;
      // Special files (a FIFO would block whoever opens it) are never downloads.
      const fs::file_status target = fs::is_symlink(own) ? entry.status(statEc) : own;
      if (statEc || !fs::is_regular_file(target)) continue;
      found.push_back(std::move(path));
    }
    if (ec) {
      report.warnings.push_back(DisplayPath(dir) + ": reading the folder failed (" + ec.message() +
                                "); not all of it was scanned");
      ++report.unreadable;
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct Group {
  std::u16string seed;      // the candidate that started the group
  std::u16string identity;  // the configuration it resolves to
  uint32_t kind = 0;
  std::u16string torrent;
  std::vector<std::u16string> members;
  std::u16string legacyConfig;  // BitTorrent: the legacy configuration of the torrent
  std::vector<fs::path> unmovable;
};

// Two groups that must not both be migrated: the first thing found that they share, and
// how many more.
struct Clash {
  std::string what;
  size_t more = 0;
};

// Calls each with the folder-and-name stem of every file the torrent lists that the
// migration moves (pad files are never on disk). The temporary files of entries whose
// names do not convert are added to unmovable when they are there: the migration leaves
// those as they are.
template <typename Each>
void ClaimListed(const qv::TorrentInfo& info, const std::u16string& tdir, Each&& each,
                 std::vector<fs::path>* unmovable) {
  for (const qv::TorrentFileEntry& e : info.Files) {
    if (e.Pad) continue;
    const std::u16string dir = qv::Utf8ToUtf16(e.DirPath);
    const std::u16string name = qv::Utf8ToUtf16(e.FileName);
    if (!name.empty() && (!dir.empty() || e.DirPath.empty())) {
      each(tdir + dir + name);
      continue;
    }
    // Only a system whose names are bytes can hold such a name.
    if (sizeof(fs::path::value_type) != 1 || !unmovable) continue;
    fs::path legacy = PathFromU16(tdir);
    const std::string rest = std::string(e.DirPath) + std::string(e.FileName) +
                             qv::Utf16ToUtf8(qv::BtTempName(u"", qv::TempForm::kLegacy));
    legacy.concat(rest.begin(), rest.end());
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(legacy, ec))) unmovable->push_back(legacy);
  }
}

}  // namespace

std::string DisplayPath(const fs::path& p) {
  return EscapeBytes(qv::NativePathBytes(p));
}

std::vector<Download> FindDownloads(const fs::path& folder, const std::u16string& configDir,
                                    DiscoveryReport& report, qv::TorrentCatalogue* torrents) {
  qv::TorrentCatalogue own;
  if (!torrents) torrents = &own;
  const std::vector<std::u16string> candidates = FindCandidates(folder, report);
  std::unordered_map<std::u16string, size_t> index;
  for (size_t i = 0; i < candidates.size(); ++i) index.emplace(candidates[i], i);
  std::vector<long> owner(candidates.size(), -1);
  // Temporary files a torrent lists outside the scanned folder, and who claimed them.
  std::unordered_map<std::u16string, size_t> outside;
  std::unordered_map<std::u16string, size_t> byIdentity;
  std::vector<Group> groups;
  std::set<std::u16string> groupTorrents;
  std::map<std::pair<size_t, size_t>, Clash> clashes;
  auto clash = [&](size_t a, size_t b, std::string what) {
    auto [it, inserted] = clashes.try_emplace({std::min(a, b), std::max(a, b)}, Clash{what});
    if (!inserted) ++it->second.more;
  };

  auto claim = [&](const std::u16string& p, size_t g, bool mayBeOutside) {
    auto it = index.find(p);
    if (it != index.end()) {
      long& o = owner[it->second];
      if (o < 0) {
        o = static_cast<long>(g);
        groups[g].members.push_back(p);
      } else if (static_cast<size_t>(o) != g) {
        clash(static_cast<size_t>(o), g, "both list " + ToU8(p));
      }
      return;
    }
    if (!mayBeOutside || !qv::platform::ExistsAsFile(p)) return;
    auto [pos, inserted] = outside.emplace(p, g);
    if (inserted) {
      groups[g].members.push_back(p);
    } else if (pos->second != g) {
      clash(pos->second, g, "both list " + ToU8(p));
    }
  };

  // Legacy names first: a download that is still (or partly) in legacy form is called
  // with one, so its group starts from one.
  std::vector<size_t> order;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      qv::TaskFiles tf{candidates[i], {}};
      if ((tf.Form() == qv::TempForm::kLegacy) == (pass == 0)) order.push_back(i);
    }
  }
  for (size_t i : order) {
    if (qv::platform::StopRequested()) break;
    if (owner[i] >= 0) continue;
    const std::u16string& path = candidates[i];
    qv::TaskFiles tf{path, {}};
    const qv::TempForm form = tf.Form();
    const uint32_t kind = form == qv::TempForm::kLegacy ? tf.LegacyKind() : tf.CurrentKind();
    if (kind == qv::kKindNone) continue;
    const size_t g = groups.size();
    groups.push_back({path, {}, kind, {}, {path}, {}, {}});
    owner[i] = static_cast<long>(g);

    if (kind != qv::kKindBt) {
      const std::u16string base = tf.BaseName();
      groups[g].identity = base + u"|" + static_cast<char16_t>(u'0' + kind);
      claim(form == qv::TempForm::kLegacy ? tf.NewTempPath()
                                          : qv::Dotted(base, qv::SuffixesOf(kind).legacyTemp),
            g, false);
    } else {
      // One resolution per torrent: the files it lists are claimed from its listing,
      // not resolved one by one.
      qv::ImportJob job(path, configDir);
      job.torrents = torrents;
      job.Locate();
      if (job.torrentPath.empty()) {
        // Without its torrent a file cannot be grouped: it is a download of its own,
        // which the library will report as such.
        groups[g].identity = u"?" + path;
      } else {
        std::shared_ptr<const qv::ParsedTorrent> parsed = job.parsedTorrent;
        if (!parsed || parsed->path != job.torrentPath) {
          auto own = std::make_shared<qv::ParsedTorrent>();
          own->path = job.torrentPath;
          qv::TorrentFile torrent;
          if (torrent.Load(job.torrentPath)) torrent.ReadAll(own->info);
          parsed = own;
        }
        groups[g].torrent = job.torrentPath;
        groups[g].identity = job.configDir + qv::Utf8ToUtf16(qv::HexUpper(parsed->info.InfoHash));
        groups[g].legacyConfig =
            qv::Dotted(groups[g].identity, qv::SuffixesOf(qv::kKindBt).legacyConfig);
        size_t sep = qv::LastSeparator(job.torrentPath);
        const std::u16string tdir =
            sep == std::u16string::npos ? std::u16string() : job.torrentPath.substr(0, sep + 1);
        ClaimListed(
            parsed->info, tdir,
            [&](const std::u16string& stem) {
              claim(qv::BtTempName(stem, qv::TempForm::kLegacy), g, true);
              claim(qv::BtTempName(stem, qv::TempForm::kCurrent), g, true);
            },
            &groups[g].unmovable);
        groupTorrents.insert(job.torrentPath);
      }
    }
    auto [pos, inserted] = byIdentity.emplace(groups[g].identity, g);
    if (!inserted) {
      std::u16string shown = groups[g].legacyConfig.empty()
                                 ? qv::TaskFiles{groups[g].seed, {}}.ConfigPathFor()
                                 : groups[g].legacyConfig;
      clash(pos->second, g, "both resolve to the configuration " + ToU8(shown));
    }
  }

  // A torrent that lists only files another torrent's download takes has no download of
  // its own, yet its configuration is there: migrating the other would leave that one
  // without its data. Both are a conflict.
  if (!qv::platform::StopRequested()) {
    std::vector<std::u16string> others = torrents->Torrents();
    std::sort(others.begin(), others.end());
    for (const std::u16string& t : others) {
      if (groupTorrents.count(t)) continue;
      qv::TorrentFile torrent;
      qv::TorrentInfo info;
      if (!torrent.Load(t) || !torrent.ReadAll(info, qv::TorrentFile::PeerLists::kSkip)) continue;
      const std::u16string identity =
          qv::ImportJob(t, configDir).configDir + qv::Utf8ToUtf16(qv::HexUpper(info.InfoHash));
      const std::u16string legacyConfig =
          qv::Dotted(identity, qv::SuffixesOf(qv::kKindBt).legacyConfig);
      if (qv::platform::FindEntry(legacyConfig) != qv::platform::EntryKind::kFile) continue;
      const size_t sep = qv::LastSeparator(t);
      const std::u16string tdir = sep == std::u16string::npos ? std::u16string() : t.substr(0, sep + 1);
      long mine = -1;
      auto meet = [&](const std::u16string& p) {
        long other = -1;
        if (auto it = index.find(p); it != index.end()) {
          other = owner[it->second];
        } else if (auto out = outside.find(p); out != outside.end()) {
          other = static_cast<long>(out->second);
        }
        if (other < 0 || static_cast<size_t>(other) == static_cast<size_t>(mine)) return;
        // A copy of the taker's torrent (one info-hash, one configuration) is the same
        // download, whichever of the two the library reads.
        if (groups[static_cast<size_t>(other)].identity == identity) return;
        if (mine < 0) {
          mine = static_cast<long>(groups.size());
          groups.push_back({p, identity, qv::kKindBt, t, {p}, legacyConfig, {}});
          groupTorrents.insert(t);
        }
        clash(static_cast<size_t>(other), static_cast<size_t>(mine), "both list " + ToU8(p));
      };
      ClaimListed(
          info, tdir,
          [&](const std::u16string& stem) {
            meet(qv::BtTempName(stem, qv::TempForm::kLegacy));
            meet(qv::BtTempName(stem, qv::TempForm::kCurrent));
          },
          nullptr);
    }
  }

  std::vector<Download> downloads;
  downloads.reserve(groups.size());
  for (const Group& grp : groups) {
    Download d;
    d.kind = grp.kind;
    d.torrent = PathFromU16(grp.torrent);
    d.unmovable = grp.unmovable;
    for (const std::u16string& m : grp.members) d.files.push_back(PathFromU16(m));
    std::sort(d.files.begin(), d.files.end());
    // Call with a legacy name whose configuration still exists: that call migrates (or
    // completes an interrupted migration, whose temporary file may already carry its
    // new name); a current name only reads back a finished one.
    std::u16string call = grp.seed;
    qv::TaskFiles seed{grp.seed, {}};
    if (seed.Form() == qv::TempForm::kCurrent) {
      const std::u16string legacy =
          qv::Dotted(seed.BaseName(), qv::SuffixesOf(grp.kind).legacyTemp);
      if (grp.kind == qv::kKindBt) {
        // Both names of one file find the same torrent: the search depends only on the
        // folder and the file's name.
        if (!grp.legacyConfig.empty() &&
            qv::platform::FindEntry(grp.legacyConfig) == qv::platform::EntryKind::kFile) {
          call = legacy;
        }
      } else if (qv::ImportJob(legacy, configDir).Locate() == qv::kOk) {
        call = legacy;
      }
    }
    d.call = PathFromU16(call);
    downloads.push_back(std::move(d));
  }
  for (const auto& [pair, c] : clashes) {
    Download& a = downloads[pair.first];
    Download& b = downloads[pair.second];
    auto note = [&](Download& self, const Download& other) {
      if (!self.conflict.empty()) self.conflict += "; ";
      self.conflict += "conflicts with " + ToU8(other.call.u16string());
      // Two torrents may list the one file their downloads are called with.
      if (other.call == self.call && !other.torrent.empty()) {
        self.conflict += " (of " + ToU8(other.torrent.u16string()) + ")";
      }
      self.conflict += ": " + c.what;
      if (c.more) self.conflict += " (and " + std::to_string(c.more) + " more)";
    };
    note(a, b);
    note(b, a);
  }
  std::sort(downloads.begin(), downloads.end(), [](const Download& a, const Download& b) {
    return a.call != b.call ? a.call < b.call : a.torrent < b.torrent;
  });
  return downloads;
}

std::vector<Download> FindDownloads(const fs::path& folder, const std::u16string& configDir,
                                    std::vector<std::string>& warnings) {
  DiscoveryReport report;
  std::vector<Download> downloads = FindDownloads(folder, configDir, report);
  warnings.insert(warnings.end(), report.warnings.begin(), report.warnings.end());
  return downloads;
}

bool IsCurrentTemp(const fs::path& p) {
  qv::TaskFiles tf{PathU16(p), {}};
  return tf.Form() == qv::TempForm::kCurrent && tf.CurrentKind() != qv::kKindNone;
}

bool IsLegacyTemp(const fs::path& p) {
  qv::TaskFiles tf{PathU16(p), {}};
  return tf.Form() == qv::TempForm::kLegacy && tf.LegacyKind() != qv::kKindNone;
}

}  // namespace qvtool
