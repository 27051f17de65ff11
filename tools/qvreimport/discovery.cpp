#include "discovery.h"

#include <algorithm>
#include <map>
#include <set>

#include "api/import_job.h"
#include "api/task_files.h"
#include "cli.h"
#include "platform/platform.h"
#include "torrent/text.h"
#include "torrent/torrent_file.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

bool EndsWith(const std::u16string& s, std::u16string_view suffix) {
  return s.size() >= suffix.size() &&
         std::u16string_view(s).substr(s.size() - suffix.size()) == suffix;
}

// The temporary files of a torrent as the commit names them, both forms, that exist.
std::vector<fs::path> TorrentTempFiles(const std::u16string& torrentPath) {
  std::vector<fs::path> out;
  qv::TorrentFile torrent;
  if (!torrent.Load(torrentPath)) return out;
  std::vector<qv::TorrentFileEntry> entries;
  torrent.ReadFiles(entries);
  size_t sep = qv::LastSeparator(torrentPath);
  std::u16string tdir =
      sep == std::u16string::npos ? std::u16string() : torrentPath.substr(0, sep + 1);
  for (const qv::TorrentFileEntry& e : entries) {
    std::u16string sub = qv::Utf8ToUtf16(e.DirPath);
    std::u16string base = tdir + sub + qv::Utf8ToUtf16(e.FileName);
    for (const char16_t* suffix : {u".bt.np", u".bt.qvnp"}) {
      std::u16string p = base + suffix;
      if (qv::platform::ExistsAsFile(p)) out.push_back(PathFromU16(p));
    }
  }
  return out;
}

}  // namespace

std::vector<Download> FindDownloads(const fs::path& folder, const std::u16string& configDir,
                                    std::vector<std::string>& warnings) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    warnings.push_back(folder.string() + ": " + ec.message());
    return {};
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      warnings.push_back(it->path().string() + ": " + ec.message());
      ec.clear();
      continue;
    }
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    std::u16string name = it->path().filename().u16string();
    if (EndsWith(name, u"np")) candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());

  std::vector<Download> downloads;
  std::map<std::u16string, size_t> byKey;  // base name + kind, or the torrent path
  std::set<fs::path> claimed;
  for (const fs::path& path : candidates) {
    if (claimed.count(path)) continue;
    qv::TaskFiles files{PathU16(path), {}};
    qv::TempForm form = files.Form();
    uint32_t kind = form == qv::TempForm::kLegacy ? files.LegacyKind() : files.CurrentKind();
    if (kind == qv::kKindNone) continue;
    claimed.insert(path);

    std::u16string key;
    std::u16string torrentPath;
    if (kind == qv::kKindBt) {
      qv::ImportJob job(PathU16(path), configDir);
      job.Locate();
      torrentPath = job.torrentPath;
      // Without its torrent a file cannot be grouped: it is a download of its own, which
      // the library will report as such.
      key = torrentPath.empty() ? u"?" + PathU16(path) : u"T" + torrentPath;
    } else {
      key = files.BaseName() + u"|" + static_cast<char16_t>(u'0' + kind);
    }
    auto [pos, inserted] = byKey.emplace(key, downloads.size());
    if (inserted) {
      Download d{path, {path}, kind, PathFromU16(torrentPath)};
      if (!torrentPath.empty()) {
        for (const fs::path& f : TorrentTempFiles(torrentPath)) {
          if (claimed.insert(f).second) d.files.push_back(f);
        }
      }
      downloads.push_back(std::move(d));
    } else {
      downloads[pos->second].files.push_back(path);
    }
  }

  // Call with a legacy name whose configuration still exists: that call migrates (or
  // completes an interrupted migration, whose temporary file may already carry its new
  // name); a current name only reads back a finished one.
  for (Download& d : downloads) {
    std::sort(d.files.begin(), d.files.end());
    d.call = d.files.front();
    bool found = false;
    for (int pass = 0; pass < 2 && !found; ++pass) {
      for (const fs::path& f : d.files) {
        qv::TaskFiles tf{PathU16(f), {}};
        std::u16string legacy;
        if (pass == 0 && tf.Form() == qv::TempForm::kLegacy) legacy = tf.tempPath;
        if (pass == 1 && tf.Form() == qv::TempForm::kCurrent) {
          const char16_t* suffix = d.kind == qv::kKindEmule ? u"emule.np"
                                   : d.kind == qv::kKindBt  ? u"bt.np"
                                                            : u"np";
          legacy = tf.BaseName() + u"." + suffix;
        }
        if (legacy.empty()) continue;
        qv::ImportJob job(legacy, configDir);
        if (job.Locate() == qv::kOk) {
          d.call = PathFromU16(legacy);
          found = true;
          break;
        }
      }
    }
  }
  std::sort(downloads.begin(), downloads.end(),
            [](const Download& a, const Download& b) { return a.call < b.call; });
  return downloads;
}

}  // namespace qvtool
