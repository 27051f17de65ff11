// Hostile file systems through the invariant harness: special files, folders and links at
// every name the library reads or writes, names that do not convert, dot components,
// names and paths at their limits, read-only folders. Every row states the code the call
// gives; the harness checks around the call that nothing but the download's own files
// changed, that no data file is lost or partly copied, and that the call returned.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "support/invariant_harness.h"
#include "support/laid_downloads.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace qv::writers;

// A path from raw name bytes: POSIX names are bytes; Windows names are taken as UTF-8.
fs::path Name(const std::string& bytes) {
#if defined(_WIN32)
  return fs::path(std::u8string(bytes.begin(), bytes.end()));
#else
  return fs::path(bytes);
#endif
}

fs::path Join(fs::path base, const std::vector<std::string>& components) {
  for (const std::string& c : components) base /= Name(c);
  return base;
}

// ---- layouts ---------------------------------------------------------------------------

// Files that belong to nobody in the download, beside it and outside it.
void AddOutside(const fs::path& root) {
  qv::test::WriteFile(root / "dl" / "keep.txt", std::string("user data"));
  qv::test::WriteFile(root / "outside" / "decoy.bin", std::string("decoy"));
  qv::test::WriteFile(root / "outside" / "other.zip.np", std::string(300, 'o'));
  qv::test::WriteFile(root / "outside" / "other.zip.np.cfg",
                      WriteHttpConfig(RealisticHttpConfig()));
}

// dl/a.zip.np with its configuration.
InvariantLayout Http(const fs::path& root, const std::string& fileName = "a.zip",
                     const fs::path& folder = "dl", const HttpConfig& cfg = RealisticHttpConfig()) {
  InvariantLayout l;
  l.root = root;
  const fs::path dir = root / folder;
  HttpSample sample;
  EXPECT_TRUE(WriteHttpSample(dir, fileName, cfg, sample, 20000));
  const fs::path base = dir / Name(fileName);
  const fs::path current = base.native() + fs::path(".qvnp").native();
  l.setup.tempPath = U16(sample.tempPath);
  l.setup.configDir = U16(root / "cfg");
  l.setup.currentTempPath = U16(current);
  l.setup.downloads.push_back({sample.cfgPath,
                               base.native() + fs::path(".qvnp.cfg").native(),
                               {{sample.tempPath, current}}});
  AddOutside(root);
  return l;
}

// dl/movie.avi.emule.np (data and trailer) with its configuration.
InvariantLayout Emule(const fs::path& root, const fs::path& folder = "dl", uint8_t hashByte = 0x5A) {
  InvariantLayout l;
  l.root = root;
  LayEmuleMovie(root, root / folder, RealisticEmuleConfig(), l.setup, hashByte);
  AddOutside(root);
  return l;
}

struct BtEntry {
  std::vector<std::string> path;
  // Laid out as a temporary file that the migration must move; otherwise the row lays
  // whatever it wants at the entry's names.
  bool laid = true;
};

struct BtLaid {
  InvariantLayout l;
  BtDownloadLayout b;
  fs::path movie;
  // The legacy and current temporary names of entry i.
  fs::path Legacy(const BtEntry& e) const {
    return Join(movie, e.path).native() + fs::path(".bt.np").native();
  }
  fs::path Current(const BtEntry& e) const {
    return Join(movie, e.path).native() + fs::path(".bt.qvnp").native();
  }
};

// dl/movie/m.torrent listing the entries (declared UTF-8, so names stay the bytes given),
// the laid entries' temporary files, cfg/<hash>.bt.cfg. The task path is the first laid
// entry's.
BtLaid Bt(const fs::path& root, const std::vector<BtEntry>& entries,
          const fs::path& folder = fs::path("dl") / "movie") {
  BtLaid t;
  t.l.root = root;
  t.movie = root / folder;
  TorrentRecipe recipe;
  recipe.name = "movie";
  recipe.encoding = "UTF-8";
  recipe.pieceLength = 4096;
  int64_t total = 0;
  for (const BtEntry& e : entries) {
    recipe.files.push_back({e.path, 1000, {}, {}});
    total += 1000;
  }
  const BuiltTorrent built = BuildTorrent(recipe);
  t.b.torrentPath = t.movie / "m.torrent";
  t.b.torrentBytes = built.bytes;
  t.b.configDir = root / "cfg";
  BtConfig cfg;
  cfg.totalSize = static_cast<uint64_t>(total);
  t.b.cfgBytes = WriteBtConfig(cfg);
  for (const BtEntry& e : entries) {
    if (!e.laid) continue;
    BtDownloadLayout::Temp temp;
    temp.stem = Join(t.movie, e.path);
    temp.content = std::string(1000, static_cast<char>('a' + t.b.temps.size() % 26));
    t.b.temps.push_back(temp);
  }
  EXPECT_TRUE(WriteBtDownload(t.b, built.infoOffset, built.infoLength));
  qv::test::DownloadFiles d{t.b.LegacyConfig(), t.b.ContextFile(), {}};
  for (const BtDownloadLayout::Temp& temp : t.b.temps) {
    d.dataFiles.push_back({temp.Legacy(), temp.Current()});
  }
  t.l.setup.downloads.push_back(d);
  t.l.setup.tempPath = U16(t.b.temps.at(0).Legacy());
  t.l.setup.currentTempPath = U16(t.b.temps.at(0).Current());
  t.l.setup.configDir = U16(root / "cfg") + u"/";
  AddOutside(root);
  return t;
}

const std::vector<BtEntry> kMovie = {{{"x.bin"}}, {{"sub", "y.bin"}}};

// ---- the table -------------------------------------------------------------------------

struct Row {
  const char* name;
  // Lays the row out under root; false when this system cannot make what it needs (the
  // row is then skipped with a message).
  std::function<bool(const fs::path& root, InvariantLayout& l)> lay;
  int32_t code;
  bool asNobody = false;
  // Windows: the entry of this last name reads as a reparse point with this tag (the
  // platform's test seam, which lives in this process), for the tags that no file system
  // at hand can make.
  const char16_t* taggedName = nullptr;
  uint32_t tag = 0;
  // Every move takes the road of a move across volumes.
  bool copyAcross = false;
  // Arms the fault seam for the call (in process only).
  uint64_t failAt = 0;
};
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

// Lays a BitTorrent download and lets the row change it.
std::function<bool(const fs::path&, InvariantLayout&)> BtRow(
    std::vector<BtEntry> entries, std::function<bool(BtLaid&)> change = nullptr) {
  return [=](const fs::path& root, InvariantLayout& l) {
    BtLaid t = Bt(root, entries);
    const bool ok = !change || change(t);
    l = t.l;
    return ok;
  };
}

std::function<bool(const fs::path&, InvariantLayout&)> HttpRow(
    std::function<bool(InvariantLayout&)> change) {
  return [=](const fs::path& root, InvariantLayout& l) {
    l = Http(root);
    return change(l);
  };
}

// A download of each kind laid in folder (under root), unchanged.
std::function<bool(const fs::path&, InvariantLayout&)> HttpIn(fs::path folder) {
  return [=](const fs::path& root, InvariantLayout& l) {
    l = Http(root, "a.zip", folder);
    return true;
  };
}
std::function<bool(const fs::path&, InvariantLayout&)> EmuleIn(fs::path folder) {
  return [=](const fs::path& root, InvariantLayout& l) {
    l = Emule(root, folder);
    return true;
  };
}
std::function<bool(const fs::path&, InvariantLayout&)> BtIn(std::vector<BtEntry> entries,
                                                            fs::path folder) {
  return [=](const fs::path& root, InvariantLayout& l) {
    l = Bt(root, entries, folder).l;
    return true;
  };
}

// A row of names that Windows up to 10 reads as devices in the plain path form, as Wine
// does: the layout is made and checked through the long form, which reads no device name,
// and the call gets the plain names a host passes.
std::function<bool(const fs::path&, InvariantLayout&)> DeviceNameRow(
    std::function<bool(const fs::path&, InvariantLayout&)> lay) {
  return [=](const fs::path& root, InvariantLayout& l) {
    const bool ok = lay(WalkableRoot(root), l);
    for (std::u16string* p : {&l.setup.tempPath, &l.setup.currentTempPath, &l.setup.configDir}) {
      if (p->starts_with(u"\\\\?\\")) p->erase(0, 4);
    }
    return ok;
  };
}

const fs::path& LegacyConfig(const InvariantLayout& l) {
  return l.setup.downloads[0].legacyConfig;
}
const fs::path& ContextFile(const InvariantLayout& l) {
  return l.setup.downloads[0].contextFile;
}
const fs::path& LegacyTemp(const InvariantLayout& l) {
  return l.setup.downloads[0].dataFiles[0].first;
}
const fs::path& CurrentTemp(const InvariantLayout& l) {
  return l.setup.downloads[0].dataFiles[0].second;
}

// Replaces a file by a special file, a folder or a link: the row's hostile entry.
bool Fifo(const fs::path& p) {
  fs::remove(p);
  return qv::test::MakeFifo(p);
}
bool Socket(const fs::path& p) {
  fs::remove(p);
  return qv::test::MakeSocket(p);
}
bool Folder(const fs::path& p) {
  fs::remove(p);
  qv::test::WriteFile(p / "inside.txt", std::string("a folder's file"));
  return true;
}
bool Link(const fs::path& p, const fs::path& target) {
  fs::remove(p);
  std::error_code ec;
  fs::create_symlink(target, p, ec);
  return !ec;
}

// The data of a layout's first download, moved out: the entry at its name becomes
// something else, and the download keeps nothing under that name.
void DropData(InvariantLayout& l, size_t i = 0) {
  auto& files = l.setup.downloads[0].dataFiles;
  files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
}

// ---- what stands at the new names is another's -----------------------------------------

// Another download migrated in folder twin beside the layout (its files stay there, outside
// this download): the way to get its complete context file and data.
InvariantLayout MigratedHttpTwin(const fs::path& root, const std::string& url) {
  HttpConfig cfg = RealisticHttpConfig();
  cfg.url = url;
  InvariantLayout twin = Http(root, "a.zip", "twin", cfg);
  EXPECT_EQ(qv::test::RunImportJob(twin.setup.tempPath, twin.setup.configDir), 0);
  return twin;
}

constexpr const char* kOtherUrl = "http://other.example/a.zip";

// Copies the twin's data and (or only) its context file to this download's new names.
bool CopyTwinsFiles(const InvariantLayout& twin, const InvariantLayout& l, bool data = true) {
  std::error_code ec;
  fs::copy_file(ContextFile(twin), ContextFile(l), ec);
  if (!ec && data) fs::copy_file(CurrentTemp(twin), CurrentTemp(l), ec);
  return !ec;
}

std::function<bool(const fs::path&, InvariantLayout&)> HttpTwinRow(
    std::string url, std::function<bool(const InvariantLayout& twin, InvariantLayout& l)> change) {
  return [=](const fs::path& root, InvariantLayout& l) {
    l = Http(root);
    const InvariantLayout twin = MigratedHttpTwin(root, url);
    return change(twin, l);
  };
}

// A torrent of three entries migrated whole, then put back as an earlier call and the
// engine leave it: the first entry moved, the others under their legacy names again, the
// configuration restored beside the complete context file. The call names entry passed.
std::function<bool(const fs::path&, InvariantLayout&)> BtPartlyMovedRow(size_t passed) {
  return [=](const fs::path& root, InvariantLayout& l) {
    BtLaid t = Bt(root, {{{"x.bin"}}, {{"sub", "y.bin"}}, {{"z.bin"}}});
    l = t.l;
    const std::vector<uint8_t> cfg = qv::test::ReadFile(t.b.LegacyConfig());
    if (qv::test::RunImportJob(l.setup.tempPath, l.setup.configDir) != 0) return false;
    qv::test::WriteFile(t.b.LegacyConfig(), cfg);
    for (size_t i = 1; i < t.b.temps.size(); ++i) {
      fs::rename(t.b.temps[i].Current(), t.b.temps[i].Legacy());
    }
    l.setup.tempPath = U16(t.b.temps.at(passed).Legacy());
    return true;
  };
}

// Another user's file in a shared folder: sticky and writable for all, as /tmp is.
bool PlantedByAnotherUser(const fs::path& p) {
#if defined(_WIN32)
  (void)p;
  return false;
#else
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || !pw) return false;
  fs::permissions(p.parent_path(), fs::perms::all | fs::perms::sticky_bit);
  return ::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) == 0;
#endif
}

#if !defined(_WIN32)
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kCjk = "\xE5\x90\x8D";  // one CJK character, three UTF-8 bytes
#endif

const Row kRows[] = {
    // -- the layouts themselves migrate.
    {"PlainHttp", HttpRow([](InvariantLayout&) { return true; }), 0},
    // A folder's name that holds qvnp or np says nothing of the form of the files in it.
    {"HttpInAFolderNamedQvnpBox",
     [](const fs::path& root, InvariantLayout& l) {
       l = Http(root, "a.zip", fs::path("qvnp-box"));
       return true;
     },
     0},
    {"EmuleInAFolderNamedQvnp",
     [](const fs::path& root, InvariantLayout& l) {
       l = Emule(root, fs::path("dl") / "qvnp");
       return true;
     },
     0},
    // Nor does a folder named like another kind's suffix say what the download in it is:
    // read by its folder's name, each of these took another kind's road and failed with 1
    // or 5.
    {"HttpInFoldersNamedLikeOtherKinds",
     HttpIn(fs::path("bt.cfg") / "emule.np" / "x.bt.np" / "x.emule.np.cfg"), 0},
    {"HttpInAFolderNamedBtCfg", HttpIn(fs::path("dl") / "bt.cfg"), 0},
    {"HttpInAFolderNamedEmuleNp", HttpIn(fs::path("dl") / "emule.np"), 0},
    {"HttpInAFolderNamedXBtNp", HttpIn(fs::path("dl") / "x.bt.np"), 0},
    {"HttpInAFolderNamedXEmuleNpCfg", HttpIn(fs::path("dl") / "x.emule.np.cfg"), 0},
    // A migrated download read back under its current name, in a folder whose name holds
    // bt.qvnp: its configuration is found beside it, not cut from the folder's name.
    {"HttpReadBackInAFolderNamedXBtQvnp",
     [](const fs::path& root, InvariantLayout& l) {
       l = Http(root, "a.zip", fs::path("dl") / "x.bt.qvnp");
       if (qv::test::RunImportJob(l.setup.tempPath, l.setup.configDir) != 0) return false;
       l.setup.tempPath = l.setup.currentTempPath;
       return true;
     },
     0},
    {"EmuleInAFolderNamedBtCfg", EmuleIn(fs::path("dl") / "bt.cfg"), 0},
    {"EmuleInAFolderNamedXBtCfg", EmuleIn(fs::path("dl") / "x.bt.cfg" / "np"), 0},
    {"BtInAFolderNamedEmuleNp", BtIn(kMovie, fs::path("dl") / "emule.np" / "movie"), 0},
    {"BtInFoldersNamedLikeOtherKinds",
     BtIn({{{"x.bin"}}, {{"a.np.cfg", "y.bin"}}},
          fs::path("dl") / "x.emule.np.cfg" / "emule.qvnp" / "movie"),
     0},
    {"PlainEmule",
     [](const fs::path& root, InvariantLayout& l) {
       l = Emule(root);
       return true;
     },
     0},
    {"PlainBt", BtRow(kMovie), 0},
    // -- names that do not convert: the entry is never moved, and nothing it would name
    //    instead (another torrent's file of the same name beside it) is touched.
    {"FolderNotUtf8NextToAnotherTorrentsSameName",
     BtRow({{{"x.bin"}}, {{"\xFF\xFE", "y.bin"}, false}},
           [](BtLaid& t) {
             // What the empty folder text would name: another download's file.
             qv::test::WriteFile(t.movie / "y.bin.bt.np", std::string("another torrent's"));
#if !defined(_WIN32)
             qv::test::WriteFile(t.movie / Name("\xFF\xFE") / "y.bin.bt.np", std::string("own"));
#endif
             return true;
           }),
     0},
    {"FileNameNotUtf8",
     BtRow({{{"x.bin"}}, {{"sub", "\xC3\x28.bin"}, false}},
           [](BtLaid& t) {
             // What the empty name text would name.
             qv::test::WriteFile(t.movie / "sub" / ".bt.np", std::string("someone's"));
             return true;
           }),
     0},
    // A task path whose file name is empty matches no entry, not one whose name does
    // not convert.
    {"EmptyTaskNameMatchesNoUnconvertibleEntry",
     BtRow({{{"x.bin"}}, {{"\xFF"}, false}},
           [](BtLaid& t) {
             qv::test::WriteFile(t.movie / ".bt.np", std::string("no name"));
             t.l.setup.tempPath = U16(t.movie / ".bt.np");
             return true;
           }),
     5},
    // A zero byte in a name: no file can carry it, so the old engine wrote none there.
    {"ZeroByteInNames",
     BtRow({{{"x.bin"}}, {{std::string("a\0b", 3)}, false}, {{std::string("d\0e", 3), "y"}, false}}),
     0},
    // -- dot components: only one that climbs out is skipped.
    {"DotFolderStaysInside", BtRow({{{"x.bin"}}, {{".", "here.bin"}}}), 0},
    {"DotDotFileNameStaysInside", BtRow({{{"x.bin"}}, {{".."}}}), 0},
#if !defined(_WIN32)
    {"TripleDotFolderIsAName", BtRow({{{"x.bin"}}, {{"...", "deep.bin"}}}), 0},
#endif
#if defined(_WIN32)
    // The plain path form reads "a." as "a": another folder, whose file is not touched.
    {"TrailingDotFolderIsAnotherName",
     BtRow({{{"x.bin"}}, {{"a.", "y.bin"}, false}},
           [](BtLaid& t) {
             qv::test::WriteFile(t.movie / "a" / "y.bin.bt.np", std::string("another's"));
             return true;
           }),
     0},
#else
    {"TrailingDotFolderIsAName", BtRow({{{"x.bin"}}, {{"a.", "y.bin"}}}), 0},
#endif
    // -- names that Windows up to 10 reads as devices, and Windows 11 only when bare: the
    //    platform never lets the system read them so, and they are moved as files.
    {"DeviceNamedBtEntries",
     DeviceNameRow(BtRow(
         {{{"x.bin"}}, {{"CON"}}, {{"nul.txt"}}, {{"COM1.log"}}, {{"aux .txt"}}, {{"sub", "LPT9"}}})),
     0},
    {"DeviceNamedBtTaskPath",
     DeviceNameRow(BtRow({{{"nul.txt"}}, {{"x.bin"}}})), 0},
    {"DeviceNamedHttpDownload", DeviceNameRow([](const fs::path& root, InvariantLayout& l) {
       l = Http(root, "CON.txt");
       return true;
     }),
     0},
    {"BareDeviceNameHttpDownload", DeviceNameRow([](const fs::path& root, InvariantLayout& l) {
       l = Http(root, "nul");
       return true;
     }),
     0},
    {"DotDotFolderClimbsOut",
     BtRow({{{"x.bin"}}, {{"..", "victim.bin"}, false}},
           [](BtLaid& t) {
             qv::test::WriteFile(t.movie.parent_path() / "victim.bin.bt.np", std::string("victim"));
             return true;
           }),
     0},
    // -- only files are moved.
    {"FolderAtBtTempName",
     BtRow(kMovie,
           [](BtLaid& t) {
             DropData(t.l, 1);
             return Folder(t.Legacy(kMovie[1]));
           }),
     0},
    {"FolderAtHttpTempName", HttpRow([](InvariantLayout& l) {
       const fs::path p = LegacyTemp(l);
       DropData(l);
       return Folder(p);
     }),
     3},
    {"FolderAtHttpCurrentName", HttpRow([](InvariantLayout& l) { return Folder(CurrentTemp(l)); }),
     3},
    {"FolderAtContextFileName", HttpRow([](InvariantLayout& l) { return Folder(ContextFile(l)); }),
     4},
    {"FolderAtTorrentCandidate",
     BtRow(kMovie, [](BtLaid& t) { return Folder(t.movie / "a.torrent"); }), 0},
    {"FolderAtBtConfig", BtRow(kMovie, [](BtLaid& t) { return Folder(t.b.LegacyConfig()); }), 1},
    // -- FIFOs and sockets at every name that is read or written.
    {"FifoAsHttpConfig", HttpRow([](InvariantLayout& l) { return Fifo(LegacyConfig(l)); }), 2},
    {"SocketAsHttpConfig", HttpRow([](InvariantLayout& l) { return Socket(LegacyConfig(l)); }), 2},
    {"FifoAsBtConfig", BtRow(kMovie, [](BtLaid& t) { return Fifo(t.b.LegacyConfig()); }), 2},
    {"FifoTorrentBesideTheTask",
     BtRow(kMovie, [](BtLaid& t) { return qv::test::MakeFifo(t.movie / "aaa.torrent"); }), 0},
    {"SocketTorrentBesideTheTask",
     BtRow(kMovie, [](BtLaid& t) { return qv::test::MakeSocket(t.movie / "aaa.torrent"); }), 0},
    // A shared ancestor folder (as the system's temporary folder is) holds a FIFO, and the
    // walk reaches it because no torrent lists the task.
    {"FifoTorrentInAnAncestorOfAnUnlistedTask",
     [](const fs::path& root, InvariantLayout& l) {
       BtLaid t = Bt(root, kMovie);
       l = t.l;
       fs::remove(t.movie / "m.torrent");
       return qv::test::MakeFifo(root / "shared.torrent") &&
              qv::test::MakeFifo(root / "dl" / "x.torrent");
     },
     5},
    {"FifoAtBtTempName",
     BtRow(kMovie,
           [](BtLaid& t) {
             DropData(t.l, 1);
             return Fifo(t.Legacy(kMovie[1]));
           }),
     0},
    {"FifoAtBtCurrentName",
     BtRow(kMovie, [](BtLaid& t) { return qv::test::MakeFifo(t.Current(kMovie[1])); }), 3},
    {"FifoAtHttpTempName", HttpRow([](InvariantLayout& l) {
       const fs::path p = LegacyTemp(l);
       DropData(l);
       return Fifo(p);
     }),
     3},
    {"FifoAtHttpCurrentName",
     HttpRow([](InvariantLayout& l) { return qv::test::MakeFifo(CurrentTemp(l)); }), 3},
    // The durable write replaces whatever is at the context file's name.
    {"FifoAtContextFileName",
     HttpRow([](InvariantLayout& l) { return qv::test::MakeFifo(ContextFile(l)); }), 0},
    // A download handed over under its current name is read back from its context file.
    {"FifoAsContextFileReadBack", HttpRow([](InvariantLayout& l) {
       fs::rename(LegacyTemp(l), CurrentTemp(l));
       fs::remove(LegacyConfig(l));
       l.setup.tempPath = U16(CurrentTemp(l));
       DropData(l);
       return qv::test::MakeFifo(ContextFile(l));
     }),
     2},
    {"FifoAsEmuleTrailer",
     [](const fs::path& root, InvariantLayout& l) {
       l = Emule(root);
       const fs::path p = LegacyTemp(l);
       DropData(l);
       return Fifo(p);
     },
     2},
    // -- symbolic links: folders on the way are followed; a link at a name the library
    //    moves is not the download's data and is left alone; reads follow links.
    {"LinkedTempFile",
     BtRow(kMovie,
           [](BtLaid& t) {
             DropData(t.l, 1);
             return Link(t.Legacy(kMovie[1]), t.l.root / "outside" / "decoy.bin");
           }),
     0},
    {"LinkedEmuleTempFile",
     [](const fs::path& root, InvariantLayout& l) {
       l = Emule(root);
       const fs::path p = LegacyTemp(l);
       const fs::path real = root / "outside" / "movie.avi.emule.np";
       fs::copy_file(p, real);
       DropData(l);
       return Link(p, real);
     },
     3},
    {"FolderAtEmuleTempName",
     [](const fs::path& root, InvariantLayout& l) {
       l = Emule(root);
       const fs::path p = LegacyTemp(l);
       DropData(l);
       return Folder(p);
     },
     2},
    {"LinkedHttpTempFile", HttpRow([](InvariantLayout& l) {
       const fs::path p = LegacyTemp(l);
       DropData(l);
       return Link(p, l.root / "outside" / "decoy.bin");
     }),
     3},
    {"LinkedTorrentFolder",
     [](const fs::path& root, InvariantLayout& l) {
       // The download lives in outside/real; dl/movie is a link to it.
       BtLaid t = Bt(root, kMovie, fs::path("outside") / "real");
       fs::create_directories(root / "dl");
       std::error_code ec;
       fs::create_directory_symlink(root / "outside" / "real", root / "dl" / "movie", ec);
       l = t.l;
       l.setup.tempPath = U16(root / "dl" / "movie" / "x.bin.bt.np");
       l.setup.currentTempPath = U16(root / "dl" / "movie" / "x.bin.bt.qvnp");
       return !ec;
     },
     0},
    {"LinkAtContextFileNamePointingOutside", HttpRow([](InvariantLayout& l) {
       return Link(ContextFile(l), l.root / "outside" / "decoy.bin");
     }),
     0},
    {"LinkAtLegacyConfig", HttpRow([](InvariantLayout& l) {
       const fs::path real = l.root / "outside" / "a.zip.np.cfg";
       fs::copy_file(LegacyConfig(l), real);
       return Link(LegacyConfig(l), real);
     }),
     0},
    {"LinkedTorrent",
     BtRow(kMovie,
           [](BtLaid& t) {
             const fs::path real = t.l.root / "outside" / "m.torrent";
             fs::copy_file(t.movie / "m.torrent", real);
             return Link(t.movie / "m.torrent", real);
           }),
     0},
    {"LinkAtTorrentCandidateToAFifo",
     BtRow(kMovie,
           [](BtLaid& t) {
             return qv::test::MakeFifo(t.l.root / "outside" / "pipe") &&
                    Link(t.movie / "aaa.torrent", t.l.root / "outside" / "pipe");
           }),
     0},
#if defined(_WIN32)
    // -- reparse points: only a name surrogate is a link; a filter's file is data.
    {"DeduplicatedHttpTempFile", HttpRow([](InvariantLayout&) { return true; }), 0, false,
     u"a.zip.np", 0x80000013u},
    {"CloudPlaceholderBtTempFile", BtRow(kMovie), 0, false, u"y.bin.bt.np", 0x9000301Au},
    {"CompressedEmuleTempFileCopiedAcross",
     [](const fs::path& root, InvariantLayout& l) {
       l = Emule(root);
       return true;
     },
     0, false, u"movie.avi.emule.np", 0x80000017u, true},
    {"CompressedBtTempFileCopiedAcross", BtRow(kMovie), 0, false, u"x.bin.bt.np", 0x80000017u,
     true},
    {"SymbolicLinkTagAtHttpTempName", HttpRow([](InvariantLayout&) { return true; }), 3, false,
     u"a.zip.np", 0xA000000Cu},
    {"SymbolicLinkTagAtHttpTempNameCopiedAcross", HttpRow([](InvariantLayout&) { return true; }),
     3, false, u"a.zip.np", 0xA000000Cu, true},
    {"JunctionTagAtBtTempName",
     BtRow(kMovie,
           [](BtLaid& t) {
             DropData(t.l, 1);
             return true;
           }),
     0, false, u"y.bin.bt.np", 0xA0000003u},
    {"WslFifoTagAtHttpTempName", HttpRow([](InvariantLayout&) { return true; }), 3, false,
     u"a.zip.np", 0x80000024u},
    // A file under the current name that is a socket is never taken for one moved before.
    {"WslSocketTagAtBtCurrentName",
     BtRow(kMovie,
           [](BtLaid& t) {
             qv::test::WriteFile(t.Current(kMovie[1]), std::string("a socket's"));
             return true;
           }),
     3, false, u"y.bin.bt.qvnp", 0x80000023u},
#endif
    // -- what stands at the new names belongs to another download or to the user: it is
    //    neither overwritten, nor deleted, nor taken for this download's (3).
    {"AnotherHttpDownloadsPairAtTheNewNames",
     HttpTwinRow(kOtherUrl,
                 [](const InvariantLayout& twin, InvariantLayout& l) {
                   return CopyTwinsFiles(twin, l);
                 }),
     3},
    {"AnotherHttpDownloadsPairAndNoLegacyData",
     HttpTwinRow(kOtherUrl,
                 [](const InvariantLayout& twin, InvariantLayout& l) {
                   fs::remove(LegacyTemp(l));
                   return CopyTwinsFiles(twin, l);
                 }),
     3},
    {"AnotherHttpDownloadsContextFileAtTheNewName",
     HttpTwinRow(kOtherUrl,
                 [](const InvariantLayout& twin, InvariantLayout& l) {
                   return CopyTwinsFiles(twin, l, false);
                 }),
     3},
    {"AnotherEmuleDownloadsPairAtTheNewNames",
     [](const fs::path& root, InvariantLayout& l) {
       l = Emule(root);
       const InvariantLayout twin = Emule(root, "twin", 0x33);
       if (qv::test::RunImportJob(twin.setup.tempPath, twin.setup.configDir) != 0) return false;
       return CopyTwinsFiles(twin, l);
     },
     3},
    {"AnotherTorrentsContextFileAtTheNewName",
     [](const fs::path& root, InvariantLayout& l) {
       BtLaid t = Bt(root, kMovie);
       BtLaid twin = Bt(root, {{{"x.bin"}}, {{"sub", "y.bin"}}, {{"z.bin"}}},
                        fs::path("twin") / "movie");
       if (qv::test::RunImportJob(twin.l.setup.tempPath, twin.l.setup.configDir) != 0) return false;
       l = t.l;
       std::error_code ec;
       fs::copy_file(twin.b.ContextFile(), t.b.ContextFile(), ec);
       return !ec;
     },
     3},
    {"UserFileAtTheHttpDataNewName",
     HttpRow([](InvariantLayout& l) {
       qv::test::WriteFile(CurrentTemp(l), std::string(20000, 'u'));
       return true;
     }),
     3},
    {"UserFileAtTheEmuleDataNewName",
     [](const fs::path& root, InvariantLayout& l) {
       l = Emule(root);
       qv::test::WriteFile(CurrentTemp(l), std::string("the user's own"));
       return true;
     },
     3},
    {"UserFileAtABtEntrysNewName",
     BtRow(kMovie,
           [](BtLaid& t) {
             qv::test::WriteFile(t.Current(kMovie[1]), std::string(1000, 'u'));
             return true;
           }),
     3},
    // One file under both names: a move by hard link stopped before the old name went.
    // POSIX removes the old name, as the move would have; Windows leaves it.
    {"HardLinkAtTheHttpDataNewName", HttpRow([](InvariantLayout& l) {
       std::error_code ec;
       fs::create_hard_link(LegacyTemp(l), CurrentTemp(l), ec);
#if defined(_WIN32)
       l.alsoOwn = {LegacyTemp(l), CurrentTemp(l)};
       DropData(l);
#endif
       return !ec;
     }),
     0},
    // The same bytes under both names: a copy stopped before its source went. The copy
    // counts as moved; the old name is left as it is.
    {"SameBytesAtTheHttpDataNewName", HttpRow([](InvariantLayout& l) {
       fs::copy_file(LegacyTemp(l), CurrentTemp(l));
       // Both names stay, each whole: they are the download's own files, checked as such.
       l.alsoOwn = {LegacyTemp(l), CurrentTemp(l)};
       DropData(l);
       return true;
     }),
     0},
    // This download's own context file (the same URL) beside something that is no data.
    {"FifoAtTheHttpDataNewNameBesideItsContextFile",
     HttpTwinRow(RealisticHttpConfig().url,
                 [](const InvariantLayout& twin, InvariantLayout& l) {
                   return CopyTwinsFiles(twin, l, false) && qv::test::MakeFifo(CurrentTemp(l));
                 }),
     3},
    {"FifoAtTheHttpDataNewNameAndNoLegacyData",
     HttpTwinRow(RealisticHttpConfig().url,
                 [](const InvariantLayout& twin, InvariantLayout& l) {
                   fs::remove(LegacyTemp(l));
                   return CopyTwinsFiles(twin, l, false) && qv::test::MakeFifo(CurrentTemp(l));
                 }),
     3},
    {"LinkAtTheHttpDataNewNameAndNoLegacyData",
     HttpTwinRow(RealisticHttpConfig().url,
                 [](const InvariantLayout& twin, InvariantLayout& l) {
                   fs::remove(LegacyTemp(l));
                   const fs::path current = CurrentTemp(l);
                   DropData(l);
                   return CopyTwinsFiles(twin, l, false) && Link(current, CurrentTemp(twin));
                 }),
     3},
    // The same download's pair, planted by another user in a shared sticky folder.
    {"PlantedPairOfAnotherUser",
     HttpTwinRow(RealisticHttpConfig().url,
                 [](const InvariantLayout& twin, InvariantLayout& l) {
                   return CopyTwinsFiles(twin, l) && PlantedByAnotherUser(ContextFile(l)) &&
                          PlantedByAnotherUser(CurrentTemp(l));
                 }),
     3},
    {"PlantedPairOfAnotherUserNoLegacyData",
     HttpTwinRow(RealisticHttpConfig().url,
                 [](const InvariantLayout& twin, InvariantLayout& l) {
                   fs::remove(LegacyTemp(l));
                   return CopyTwinsFiles(twin, l) && PlantedByAnotherUser(ContextFile(l)) &&
                          PlantedByAnotherUser(CurrentTemp(l));
                 }),
     3},
    // -- a torrent the engine re-added after an earlier call moved its first file: the
    //    remaining entries are migrated whichever entry's path is passed.
    {"BtPartlyMovedCalledWithTheMovedEntry", BtPartlyMovedRow(0), 0},
    {"BtPartlyMovedCalledWithTheSecondEntry", BtPartlyMovedRow(1), 0},
    {"BtPartlyMovedCalledWithTheThirdEntry", BtPartlyMovedRow(2), 0},
    // -- a look at the configuration that fails is no proof that nothing is there (2, not 1).
    {"FailedLookAtTheConfiguration", HttpRow([](InvariantLayout&) { return true; }), 2, false,
     nullptr, 0, false, 1},
#if !defined(_WIN32)
    {"ConfigurationFolderNotSearchable",
     [](const fs::path& root, InvariantLayout& l) {
       l = Http(root);
       if (!qv::test::GiveToNobody(root)) return false;
       fs::permissions(root / "dl", fs::perms::owner_exec, fs::perm_options::remove);
       return true;
     },
     2, true},
#endif
    // -- names at and near the 255-byte limit, and long paths.
    {"BtCurrentNameAtTheLimit", BtRow({{{"x.bin"}}, {{std::string(255 - 8, 'n')}}}), 0},
    {"BtCurrentNameOneOverTheLimit", BtRow({{{"x.bin"}}, {{std::string(255 - 7, 'n')}}}), 3},
    // A torrent may name a file whose temporary name the system cannot hold: the old
    // engine could not have written that file, so there is nothing to keep the
    // configuration for.
    {"BtLegacyNameOverTheLimit", BtRow({{{"x.bin"}}, {{std::string(255 - 5, 'n')}, false}}), 0},
#if !defined(_WIN32)
    // On Windows a name's limit is 255 UTF-16 units; Wine's own limit is the host's bytes.
    {"BtCjkCurrentNameAtTheLimit", BtRow({{{"x.bin"}}, {{Repeat(kCjk, 82) + "a"}}}), 0},
    {"BtCjkCurrentNameOverTheLimit", BtRow({{{"x.bin"}}, {{Repeat(kCjk, 83)}}}), 3},
    {"HttpCjkNameNearTheLimit",
     [](const fs::path& root, InvariantLayout& l) {
       l = Http(root, Repeat(kCjk, 76));
       return true;
     },
     0},
#endif
    {"HttpNameNearTheLimit",
     [](const fs::path& root, InvariantLayout& l) {
       l = Http(root, std::string(225, 'h'));
       return true;
     },
     0},
#if !defined(_WIN32)
    // Paths of about 4000 bytes, near the system's limit of 4096.
    {"BtPathNearThePathLimit",
     [](const fs::path& root, InvariantLayout& l) {
       fs::path folder = "dl";
       while ((root / folder).native().size() + 201 < 3900) folder /= std::string(200, 'p');
       BtLaid t = Bt(root, {{{"x.bin"}}, {{"sub", std::string(60, 'y')}}}, folder);
       l = t.l;
       return true;
     },
     0},
    // -- read-only folders, as a user the permission bits bind.
    {"ReadOnlyHttpFolder",
     [](const fs::path& root, InvariantLayout& l) {
       l = Http(root);
       if (!qv::test::GiveToNobody(root)) return false;
       fs::permissions(root / "dl", fs::perms::owner_write, fs::perm_options::remove);
       return true;
     },
     3, true},
    {"ReadOnlyTorrentSubfolder",
     [](const fs::path& root, InvariantLayout& l) {
       BtLaid t = Bt(root, kMovie);
       l = t.l;
       if (!qv::test::GiveToNobody(root)) return false;
       fs::permissions(t.movie / "sub", fs::perms::owner_write, fs::perm_options::remove);
       return true;
     },
     3, true},
    {"ReadOnlyConfigFolder",
     [](const fs::path& root, InvariantLayout& l) {
       BtLaid t = Bt(root, kMovie);
       l = t.l;
       if (!qv::test::GiveToNobody(root)) return false;
       fs::permissions(root / "cfg", fs::perms::owner_write, fs::perm_options::remove);
       return true;
     },
     4, true},
#endif
};

class HostileLayout : public testing::TestWithParam<Row> {};

TEST_P(HostileLayout, GivesItsCodeAndKeepsTheInvariant) {
  qv::test::TempDir dir;
  InvariantLayout l;
  if (!GetParam().lay(dir.path(), l)) {
    GTEST_SKIP() << "this system cannot lay the row out";
  }
  qv::test::InvariantCall call;
  call.asNobody = GetParam().asNobody;
  if (GetParam().taggedName) {
    ASSERT_TRUE(qv::platform::fault::SupplyReparseTag(GetParam().taggedName, GetParam().tag));
  }
  qv::platform::fault::ForceCopyFallback(GetParam().copyAcross);
  call.failAt = GetParam().failAt;
  const qv::test::InvariantOutcome o = qv::test::CheckInvariant(l, call);
  qv::platform::fault::ForceCopyFallback(false);
  qv::platform::fault::SupplyReparseTag(u"", 0);
  EXPECT_EQ(o.code, GetParam().code);
  std::printf("%s: code %d in %.3f s, peak growth %llu KiB\n", GetParam().name, o.code, o.seconds,
              static_cast<unsigned long long>(o.peakGrowthKiB));
}

// The same rows through the exported C functions, as a host calls them.
TEST_P(HostileLayout, ThroughTheExportsToo) {
  if (GetParam().asNobody || GetParam().taggedName || GetParam().copyAcross ||
      GetParam().failAt) {
    GTEST_SKIP() << "covered in process";
  }
  qv::test::TempDir dir;
  InvariantLayout l;
  if (!GetParam().lay(dir.path(), l)) {
    GTEST_SKIP() << "this system cannot lay the row out";
  }
  qv::test::InvariantCall call;
  call.run = qv::test::RunThroughExports;
  EXPECT_EQ(qv::test::CheckInvariant(l, call).code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileLayout, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) {
                           return std::string(i.param.name);
                         });

// Two torrents keep temporary files of the same name side by side; one of them names its
// folder in bytes that do not convert. Migrating it never renames the other's file.
TEST(HostileLayout, SameNamesOfTwoTorrentsSideBySide) {
  qv::test::TempDir dir;
  const fs::path root = dir.path();
  // Torrent A: x.bin and "\xFF/y.bin"; torrent B beside it: y.bin at its top.
  BtLaid a = Bt(root, {{{"x.bin"}}, {{"\xFF", "y.bin"}, false}});
  TorrentRecipe other;
  other.name = "other";
  other.encoding = "UTF-8";
  other.files = {{{"y.bin"}, 1000, {}, {}}};
  const BuiltTorrent built = BuildTorrent(other);
  BtDownloadLayout b;
  b.torrentPath = a.movie / "other.torrent";
  b.torrentBytes = built.bytes;
  b.configDir = root / "cfg";
  BtConfig cfg;
  cfg.totalSize = 1000;
  b.cfgBytes = WriteBtConfig(cfg);
  BtDownloadLayout::Temp y;
  y.stem = a.movie / "y.bin";
  y.content = std::string(1000, 'Y');
  b.temps = {y};
  ASSERT_TRUE(WriteBtDownload(b, built.infoOffset, built.infoLength));

  EXPECT_EQ(qv::test::CheckInvariant(a.l).code, 0);
  EXPECT_EQ(qv::test::ReadFile(y.Legacy()), std::vector<uint8_t>(1000, 'Y'));
  EXPECT_FALSE(qv::test::Exists(y.Current()));
}

#if !defined(_WIN32)
// A call killed anywhere during a BitTorrent migration leaves every data file whole under
// one of its names, and the download with its configuration or its context file; the next
// call completes it.
TEST(HostileLayout, KilledAnywhereKeepsTheInvariant) {
  const std::vector<BtEntry> entries = {{{"x.bin"}}, {{"sub", "y.bin"}}, {{".", "z.bin"}}};
  uint64_t operations = 0;
  {
    qv::test::TempDir dir;
    BtLaid t = Bt(dir.path(), entries);
    qv::platform::fault::FailAt(1u << 30);  // counts without failing
    EXPECT_EQ(qv::test::RunImportJob(t.l.setup.tempPath, t.l.setup.configDir), 0);
    operations = qv::platform::fault::Count();
    qv::platform::fault::Reset();
  }
  // The kill lands at about the point asked for (a thread watches the count), or not at
  // all when the call is faster: either way the invariant holds.
  uint64_t killed = 0;
  for (uint64_t n = 1; n <= operations; ++n) {
    qv::test::TempDir dir;
    BtLaid t = Bt(dir.path(), entries);
    qv::test::InvariantCall call;
    call.killAfter = n;
    const qv::test::InvariantOutcome o = qv::test::CheckInvariant(t.l, call);
    if (!o.killed) {
      EXPECT_EQ(o.code, 0) << "kill point " << n;
      continue;
    }
    ++killed;
    // Killed after its last step, the migration is complete and the legacy path names
    // no download any more.
    const bool complete = !qv::test::Exists(t.b.LegacyConfig());
    EXPECT_EQ(qv::test::CheckInvariant(t.l).code, complete ? 1 : 0) << "after the kill at " << n;
    if (testing::Test::HasFailure()) break;
  }
  std::printf("%llu of %llu kill points landed\n", static_cast<unsigned long long>(killed),
              static_cast<unsigned long long>(operations));
  EXPECT_GT(killed, 0u);
}
#endif

// True when bytes hold text, as UTF-8 or as UTF-16LE.
bool Holds(const std::vector<uint8_t>& bytes, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  for (const std::string& form : {text, wide}) {
    if (std::search(bytes.begin(), bytes.end(), form.begin(), form.end()) != bytes.end()) {
      return true;
    }
  }
  return false;
}

// Two downloads in one folder, migrated at once on two threads, whose names had alike
// hashes in the temporary files' names of an earlier version: one call's clean-up took the
// other's fresh temporary file for abandoned, and a call that returned 0 could hold the
// other's context file. Each must end with its own. Rounds alternate between calls in
// process and through the exports; QV_COLLIDING_ROUNDS asks for more than the default.
TEST(HostileLayout, CollidingNamesOnTwoThreads) {
  const char* env = std::getenv("QV_COLLIDING_ROUNDS");
  const int rounds = env ? std::atoi(env) : 200;
  const std::string names[2] = {"f0594348.zip", "f1340854.zip"};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    qv::test::TempDir dir;
    InvariantLayout l;
    std::string urls[2];
    for (int i = 0; i < 2; ++i) {
      HttpConfig cfg = RealisticHttpConfig();
      cfg.url = urls[i] = "http://example.com/files/" + names[i];
      InvariantLayout one = Http(dir.path(), names[i], "dl", cfg);
      if (i == 0) l = one;
      if (i == 1) l.setup.downloads.push_back(one.setup.downloads[0]);
    }
    l.setup.currentTempPath.clear();
    const std::u16string second = U16(l.setup.downloads[1].dataFiles[0].first);
    const qv::test::Runner run =
        round % 2 ? qv::test::Runner(qv::test::RunThroughExports) : qv::test::RunImportJob;
    qv::test::InvariantCall call;
    call.run = [second, run](const std::u16string& temp, const std::u16string& cfgDir) {
      int32_t other = -1;
      std::thread t([&] { other = run(second, cfgDir); });
      const int32_t first = run(temp, cfgDir);
      t.join();
      return first == other ? first : -1;
    };
    EXPECT_EQ(qv::test::CheckInvariant(l, call).code, 0);
    for (int i = 0; i < 2; ++i) {
      const fs::path& context = l.setup.downloads[i].contextFile;
      if (!qv::test::Exists(context)) continue;
      const std::vector<uint8_t> bytes = qv::test::ReadFile(context);
      EXPECT_TRUE(Holds(bytes, urls[i])) << context;
      EXPECT_FALSE(Holds(bytes, urls[1 - i])) << context;
    }
    if (testing::Test::HasFailure()) break;
  }
}

// A download engine left running appends to the data file while a move across volumes
// copies it: the appended bytes must never be lost. The writer acts at each file operation
// of the call in turn (through the seam's hook); before the copy, its bytes go with the
// move, during it the call gives 3 and the source stays whole, with them. (On Windows the
// copy holds the source open without shared writing: the writer is refused then.)
struct Appender {
  fs::path file, mark;
};

void AppendNow(void* arg) {
  const Appender& a = *static_cast<const Appender*>(arg);
  std::FILE* f = std::fopen(a.file.string().c_str(), "r+b");
  if (!f) return;  // moved already: nothing is left to append to
  std::fseek(f, 0, SEEK_END);
  std::fputs("appended by the engine", f);
  std::fclose(f);
  qv::test::WriteFile(a.mark, std::string("appended"));
}

TEST(HostileLayout, SourceGrowingDuringTheCopy) {
  auto lay = [](const fs::path& root, Appender& a) {
    InvariantLayout l = Http(root);
    a.file = LegacyTemp(l);
    a.mark = root / "dl" / "appended.mark";
    l.alsoOwn.push_back(a.mark);
    const std::string bytes = "appended by the engine";
    l.grows.push_back({a.file, std::vector<uint8_t>(bytes.begin(), bytes.end()), a.mark});
    return l;
  };
  uint64_t operations = 0;
  {
    qv::test::TempDir dir;
    Appender a;
    InvariantLayout l = lay(dir.path(), a);
    qv::platform::fault::ForceCopyFallback(true);
    qv::platform::fault::FailAt(1u << 30);  // counts without failing
    EXPECT_EQ(qv::test::RunImportJob(l.setup.tempPath, l.setup.configDir), 0);
    operations = qv::platform::fault::Count();
    qv::platform::fault::Reset();
    qv::platform::fault::ForceCopyFallback(false);
  }
  int refused = 0;
  for (uint64_t n = 1; n <= operations; ++n) {
    SCOPED_TRACE("the writer appends at file operation " + std::to_string(n));
    qv::test::TempDir dir;
    Appender a;
    InvariantLayout l = lay(dir.path(), a);
    qv::test::InvariantCall call;
    call.run = [&a, n](const std::u16string& temp, const std::u16string& cfgDir) {
      qv::platform::fault::ForceCopyFallback(true);
      qv::platform::fault::RunAt(n, &AppendNow, &a);
      const int32_t code = qv::test::RunImportJob(temp, cfgDir);
      qv::platform::fault::Reset();
      qv::platform::fault::ForceCopyFallback(false);
      return code;
    };
    const int32_t code = qv::test::CheckInvariant(l, call).code;
    EXPECT_TRUE(code == 0 || code == 3) << code;
    if (code == 3) {
      ++refused;
      // The writer is done: the next call moves everything it wrote.
      InvariantLayout after = l;
      after.grows.clear();
      qv::test::InvariantCall again;
      again.run = [](const std::u16string& temp, const std::u16string& cfgDir) {
        qv::platform::fault::ForceCopyFallback(true);
        const int32_t r = qv::test::RunImportJob(temp, cfgDir);
        qv::platform::fault::ForceCopyFallback(false);
        return r;
      };
      EXPECT_EQ(qv::test::CheckInvariant(after, again).code, 0);
    }
    if (testing::Test::HasFailure()) break;
  }
  std::printf("the call refused the grown source at %d of %llu points\n", refused,
              static_cast<unsigned long long>(operations));
#if !defined(_WIN32)
  EXPECT_GT(refused, 0);
#endif
}

// ---- the harness sees what it must -------------------------------------------------------

// Each of these runners breaks one rule of the invariant; the harness must say so.
TEST(InvariantHarness, SeesAnOutsideFileChanged) {
  qv::test::TempDir dir;
  InvariantLayout l = Http(dir.path());
  qv::test::InvariantCall call;
  call.run = [&](const std::u16string&, const std::u16string&) {
    qv::test::WriteFile(dir / "outside/decoy.bin", std::string("changed"));
    return 1;
  };
  EXPECT_NONFATAL_FAILURE(qv::test::CheckInvariant(l, call), "outside/decoy.bin");
}

TEST(InvariantHarness, SeesAPartialCopyUnderTheCurrentName) {
  qv::test::TempDir dir;
  InvariantLayout l = Http(dir.path());
  qv::test::InvariantCall call;
  call.run = [&](const std::u16string&, const std::u16string&) {
    qv::test::WriteFile(CurrentTemp(l), std::string("part"));
    return 3;
  };
  EXPECT_NONFATAL_FAILURE(qv::test::CheckInvariant(l, call), "partial");
}

TEST(InvariantHarness, SeesACallThatDoesNotReturn) {
  qv::test::TempDir dir;
  InvariantLayout l = Http(dir.path());
  qv::test::InvariantCall call;
  call.deadlineSeconds = 1;
  call.run = [](const std::u16string&, const std::u16string&) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  };
#if defined(_WIN32)
  GTEST_SKIP() << "a thread that does not return ends the test program on Windows";
#else
  EXPECT_NONFATAL_FAILURE(qv::test::CheckInvariant(l, call), "did not return");
#endif
}

#if defined(__linux__)
TEST(InvariantHarness, MeasuresThePeakMemoryOfTheCall) {
  qv::test::TempDir dir;
  InvariantLayout l = Http(dir.path());
  qv::test::InvariantCall call;
  call.run = [](const std::u16string& temp, const std::u16string& cfg) {
    std::vector<uint8_t> block(96u << 20, 1);
    return qv::test::RunImportJob(temp, cfg) + block[block.size() / 2] - 1;
  };
  const qv::test::InvariantOutcome o = qv::test::CheckInvariant(l, call);
  EXPECT_EQ(o.code, 0);
  EXPECT_GT(o.peakGrowthKiB, 90u << 10);
  call.peakGrowthLimitKiB = 64u << 10;
  qv::test::TempDir again;
  InvariantLayout l2 = Http(again.path());
  EXPECT_NONFATAL_FAILURE(qv::test::CheckInvariant(l2, call), "peak memory growth");
}
#endif

}  // namespace

}  // namespace qv::test
