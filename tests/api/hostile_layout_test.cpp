// Hostile file systems through the invariant harness: special files, folders and links at
// every name the library reads or writes, names that do not convert, dot components,
// names and paths at their limits, read-only folders. Every row states the code the call
// gives; the harness checks around the call that nothing but the download's own files
// changed, that no data file is lost or partly copied, and that the call returned.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
                     const fs::path& folder = "dl") {
  InvariantLayout l;
  l.root = root;
  const fs::path dir = root / folder;
  HttpSample sample;
  EXPECT_TRUE(WriteHttpSample(dir, fileName, RealisticHttpConfig(), sample, 20000));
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
InvariantLayout Emule(const fs::path& root) {
  InvariantLayout l;
  l.root = root;
  LayEmuleMovie(root, root / "dl", RealisticEmuleConfig(), l.setup);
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
  const qv::test::InvariantOutcome o = qv::test::CheckInvariant(l, call);
  qv::platform::fault::ForceCopyFallback(false);
  qv::platform::fault::SupplyReparseTag(u"", 0);
  EXPECT_EQ(o.code, GetParam().code);
  std::printf("%s: code %d in %.3f s, peak growth %llu KiB\n", GetParam().name, o.code, o.seconds,
              static_cast<unsigned long long>(o.peakGrowthKiB));
}

// The same rows through the exported C functions, as a host calls them.
TEST_P(HostileLayout, ThroughTheExportsToo) {
  if (GetParam().asNobody || GetParam().taggedName || GetParam().copyAcross) {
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
