// Damaged, hostile and odd-sized input through the exported functions. Whatever the
// bytes or the paths, a call returns its code, leaves every file that is not the
// download's own exactly as it was, and never leaves the download without both its
// legacy configuration and a complete context file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/invariant_harness.h"
#include "support/migration_harness.h"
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

// ---- layouts ----------------------------------------------------------------------------

// A laid-out download plus the files around it that belong to someone else.
struct Laid {
  qv::test::MigrationSetup setup;
  fs::path root;
  // The file a corruption case damages (a configuration, the .torrent or a context file).
  fs::path target;
};

// Files that belong to nobody in the download: they must survive every call unchanged.
void AddNeighbours(const fs::path& root) {
  qv::test::WriteFile(root / "dl" / "keep.txt", std::string("user data"));
  qv::test::WriteFile(root / "dl" / "other.zip.np.cfg", WriteHttpConfig(RealisticHttpConfig()));
  qv::test::WriteFile(root / "dl" / "other.zip.np", std::string(300, 'o'));
}

Laid LayHttp(const fs::path& root, const std::string& cfgBytes) {
  Laid l;
  l.root = root;
  const fs::path dl = root / "dl";
  fs::create_directories(dl);
  qv::test::WriteFile(dl / "a.zip.np", SampleTempContent(20000));
  qv::test::WriteFile(dl / "a.zip.np.cfg", cfgBytes);
  AddNeighbours(root);
  l.setup.tempPath = U16(dl / "a.zip.np");
  l.setup.configDir = U16(root / "cfg");
  l.setup.currentTempPath = U16(dl / "a.zip.qvnp");
  l.setup.downloads.push_back(
      {dl / "a.zip.np.cfg", dl / "a.zip.qvnp.cfg", {{dl / "a.zip.np", dl / "a.zip.qvnp"}}});
  l.target = dl / "a.zip.np.cfg";
  return l;
}

EmuleConfig SmallEmuleCfg() {
  EmuleConfig c;
  c.headerLength = 24;
  c.version = 2;
  c.fileSize = 9000;
  c.name = "movie.avi";
  c.unverifiedRanges = {{0, 4096}, {8000, 1000}};
  c.verifiedRanges = {{4096, 100}};
  c.sources = {{"peer-1", {{0, 4096}}, 0, {}}};
  c.hashes = {{0, 0, {}}};
  c.fifthRanges = std::vector<ByteRange>{{0, 9000}};
  c.lastWord = 3;
  return c;
}

std::array<uint8_t, 16> EmuleHash() {
  std::array<uint8_t, 16> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0x10 + i);
  return h;
}

Laid LayEmule(const fs::path& root, const std::string& cfgBytes) {
  Laid l;
  l.root = root;
  const fs::path dl = root / "dl";
  fs::create_directories(dl);
  EXPECT_TRUE(
      WriteEmuleTempFile(dl / "movie.avi.emule.np", EmuleSampleContent(9000), 9000, EmuleHash()));
  qv::test::WriteFile(dl / "movie.avi.emule.np.cfg", cfgBytes);
  AddNeighbours(root);
  l.setup.tempPath = U16(dl / "movie.avi.emule.np");
  l.setup.configDir = U16(root / "cfg");
  l.setup.currentTempPath = U16(dl / "movie.avi.emule.qvnp");
  l.setup.downloads.push_back({dl / "movie.avi.emule.np.cfg",
                               dl / "movie.avi.qvemule.cfg",
                               {{dl / "movie.avi.emule.np", dl / "movie.avi.emule.qvnp"}}});
  l.target = dl / "movie.avi.emule.np.cfg";
  return l;
}

TorrentRecipe MovieTorrent() {
  TorrentRecipe recipe;
  recipe.name = "movie";
  recipe.pieceLength = 4096;
  recipe.announce = "http://tracker.example/announce";
  recipe.files = {{{"x.bin"}, 5000, {}, {}}, {{"sub", "y.bin"}, 3000, {}, {}}};
  return recipe;
}

std::string MovieCfg() {
  BtConfig cfg;
  cfg.versionWords = {3, 0, 7, 9};
  cfg.totalSize = 8000;
  cfg.bitCount = 2;
  cfg.bitmap = std::string("\x01", 1);
  cfg.verifiedRanges = {{0, 4096}};
  cfg.unverifiedRanges = {{4096, 3904}};
  BtSource peer;
  peer.key = "203.0.113.5:6881";
  peer.ranges = {{0, 4096}};
  cfg.sources = {peer};
  cfg.blockHashes = {{0, 0, SeedHash(1)}};
  cfg.fileHashes = {{1, SeedHash(2)}};
  return WriteBtConfig(cfg);
}

// dl/movie/m.torrent with dl/movie/x.bin.bt.np and dl/movie/sub/y.bin.bt.np, the configuration in
// cfg/, and another torrent's configuration and a decoy torrent around it. The info-hash
// is taken from the intact torrent, so a damaged torrent is looked for under its old name.
Laid LayBt(const fs::path& root, const std::string& torrentBytes, const std::string& cfgBytes,
           const BuiltTorrent& intact) {
  Laid l;
  l.root = root;
  BtDownloadLayout b;
  b.torrentPath = root / "dl" / "movie" / "m.torrent";
  b.torrentBytes = torrentBytes;
  b.configDir = root / "cfg";
  b.cfgBytes = cfgBytes;
  BtDownloadLayout::Temp x, y;
  x.stem = root / "dl" / "movie" / "x.bin";
  x.content = std::string(5000, 'x');
  y.stem = root / "dl" / "movie" / "sub" / "y.bin";
  y.content = std::string(1200, 'y');
  b.temps = {x, y};
  // The configuration is named from the intact info dictionary whatever the torrent holds.
  BtDownloadLayout named = b;
  named.torrentBytes = intact.bytes;
  EXPECT_TRUE(WriteBtDownload(named, intact.infoOffset, intact.infoLength));
  qv::test::WriteFile(b.torrentPath, torrentBytes);
  b.infoHashHex = named.infoHashHex;
  AddNeighbours(root);
  qv::test::WriteFile(root / "cfg" / (std::string(40, 'A') + ".bt.cfg"), MovieCfg());
  TorrentRecipe decoy;
  decoy.name = "decoy.bin";
  qv::test::WriteFile(root / "decoy.torrent", BuildTorrent(decoy).bytes);

  l.setup.tempPath = U16(x.Legacy());
  l.setup.configDir = U16(root / "cfg") + u"/";
  l.setup.currentTempPath = U16(x.Current());
  l.setup.downloads.push_back(
      {b.LegacyConfig(), b.ContextFile(), {{x.Legacy(), x.Current()}, {y.Legacy(), y.Current()}}});
  l.target = b.LegacyConfig();
  return l;
}

// ---- the checks every call must pass ----------------------------------------------------

// Every regular file under root with its content; a file too large to read in a test (the
// sparse configuration) is represented by its size and modification time instead.
qv::test::Tree Snapshot(const fs::path& root) {
  constexpr uintmax_t kReadLimit = 64u << 20;
  qv::test::Tree tree;
  const fs::path base = qv::test::WalkableRoot(root);
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    if (!e.is_regular_file()) continue;
    // The name below the root, whatever form the root was walked in.
    const std::u8string name =
        fs::path(e.path().native().substr(base.native().size() + 1)).generic_u8string();
    const std::string rel(name.begin(), name.end());
    if (e.file_size() <= kReadLimit) {
      tree.push_back({rel, qv::test::ReadFile(e.path())});
    } else {
      const std::string stamp = "size " + std::to_string(e.file_size()) + " time " +
                                std::to_string(e.last_write_time().time_since_epoch().count());
      tree.push_back({rel, std::vector<uint8_t>(stamp.begin(), stamp.end())});
    }
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

std::set<std::string> OwnFiles(const Laid& l) {
  std::set<std::string> own;
  auto rel = [&](const fs::path& p) { return p.lexically_relative(l.root).generic_string(); };
  for (const qv::test::DownloadFiles& d : l.setup.downloads) {
    own.insert(rel(d.legacyConfig));
    own.insert(rel(d.contextFile));
    for (const auto& [legacy, current] : d.dataFiles) {
      own.insert(rel(legacy));
      own.insert(rel(current));
    }
  }
  return own;
}

qv::test::Tree Others(const qv::test::Tree& tree, const std::set<std::string>& own) {
  qv::test::Tree out;
  for (const auto& entry : tree) {
    if (!own.count(entry.first)) out.push_back(entry);
  }
  return out;
}

// Runs the migration of a laid-out download through QVReImport_V2 and checks the rules
// above. A refusal that happens before anything is written (no task, load failure, no
// torrent) must leave the whole tree as it was. Returns the code.
int32_t CallAndCheck(const Laid& l, const std::string& label, double* seconds = nullptr) {
  SCOPED_TRACE(label);
  const std::set<std::string> own = OwnFiles(l);
  const qv::test::Tree before = Snapshot(l.root);
  const qv::test::DataContents data = qv::test::ReadDataContents(l.setup);

  const auto start = std::chrono::steady_clock::now();
  const qv::test::V2Result r = qv::test::CallV2(l.setup.tempPath, l.setup.configDir);
  if (seconds) {
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const qv::test::Tree after = Snapshot(l.root);

  EXPECT_TRUE(r.recordGiven);
  EXPECT_GE(r.code, 0);
  EXPECT_LE(r.code, 5);
  EXPECT_EQ(qv::test::DescribeTreeDifference(Others(before, own), Others(after, own)), "");
  EXPECT_EQ(qv::test::DescribeLostDownloads(l.setup, data), "");
  if (r.code == 1 || r.code == 2 || r.code == 5) {
    EXPECT_EQ(qv::test::DescribeTreeDifference(before, after), "") << "code " << r.code;
    EXPECT_EQ(r.taskType, 0u);
  }
  if (r.code == 0) {
    for (const qv::test::DownloadFiles& d : l.setup.downloads) {
      EXPECT_FALSE(qv::test::Exists(d.legacyConfig));
      EXPECT_TRUE(qv::test::IsCompleteContextFile(qv::test::ReadFile(d.contextFile)));
      // Every data file there was now has its current name.
      for (const auto& [legacy, current] : d.dataFiles) {
        EXPECT_FALSE(qv::test::Exists(legacy)) << legacy;
      }
    }
    // What was migrated reads back under its current name.
    EXPECT_EQ(qv::test::CallV2(l.setup.currentTempPath, l.setup.configDir).code, 0);
  }
  return r.code;
}

bool Same(const qv::test::V2Result& a, const qv::test::V2Result& b) {
  return a.code == b.code && a.taskType == b.taskType && a.link == b.link &&
         a.torrentPath == b.torrentPath && a.httpText == b.httpText && a.httpFlag == b.httpFlag;
}

std::string Histogram(const std::map<int32_t, int>& codes) {
  std::string out;
  for (const auto& [code, n] : codes) {
    out += " " + std::to_string(code) + ":" + std::to_string(n);
  }
  return out;
}

// ---- every byte of the small fixtures ----------------------------------------------------

struct Fixture {
  const char* name;
  // The intact bytes of the file that is damaged.
  std::function<std::string()> intact;
  // Lays out the download under root with the damaged file holding bytes.
  std::function<Laid(const fs::path& root, const std::string& bytes)> lay;
  // Codes the damage may give (besides 0 when the damaged byte does not matter).
  std::set<int32_t> refusals;
};

void PrintTo(const Fixture& f, std::ostream* os) {
  *os << f.name;
}

std::string Str(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

const BuiltTorrent& Movie() {
  static const BuiltTorrent t = BuildTorrent(MovieTorrent());
  return t;
}

const Fixture kFixtures[] = {
    {"HttpConfig",
     [] { return WriteHttpConfig(RealisticHttpConfig()); },
     [](const fs::path& root, const std::string& b) { return LayHttp(root, b); },
     {2}},
    {"EmuleConfig",
     [] { return WriteEmuleConfig(SmallEmuleCfg()); },
     [](const fs::path& root, const std::string& b) { return LayEmule(root, b); },
     {2}},
    {"BtConfig",
     [] { return MovieCfg(); },
     [](const fs::path& root, const std::string& b) {
       return LayBt(root, Movie().bytes, b, Movie());
     },
     {2}},
    // A damaged torrent no longer lists the file, or hashes to another name, or is refused.
    {"Torrent",
     [] { return Movie().bytes; },
     [](const fs::path& root, const std::string& b) {
       Laid l = LayBt(root, b, MovieCfg(), Movie());
       l.target = root / "dl" / "movie" / "m.torrent";
       return l;
     },
     {1, 2, 5}},
};

class Damaged : public testing::TestWithParam<Fixture> {
 protected:
  // Lays the fixture out with bytes and runs one call in a fresh folder.
  int32_t Run(const std::string& bytes, const std::string& label) {
    qv::test::TempDir dir;
    Laid l = GetParam().lay(dir.path(), bytes);
    int32_t code = CallAndCheck(l, label);
    EXPECT_TRUE(code == 0 || GetParam().refusals.count(code)) << label << ": code " << code;
    return code;
  }
};

TEST_P(Damaged, IntactFileMigrates) {
  EXPECT_EQ(Run(GetParam().intact(), "intact"), 0);
}

TEST_P(Damaged, CutAtEveryTenthByte) {
  const std::string intact = GetParam().intact();
  std::map<int32_t, int> codes;
  for (size_t n = 0; n < intact.size(); n += 10) {
    int32_t code = Run(intact.substr(0, n), "cut at " + std::to_string(n));
    ++codes[code];
  }
  std::printf("%s cut at every tenth byte (%zu bytes): codes%s\n", GetParam().name, intact.size(),
              Histogram(codes).c_str());
}

TEST_P(Damaged, EveryByteFlipped) {
  const std::string intact = GetParam().intact();
  std::map<int32_t, int> codes;
  for (size_t i = 0; i < intact.size(); ++i) {
    std::string bytes = intact;
    bytes[i] = static_cast<char>(~bytes[i]);
    ++codes[Run(bytes, "byte " + std::to_string(i) + " flipped")];
  }
  std::printf("%s every byte flipped (%zu bytes): codes%s\n", GetParam().name, intact.size(),
              Histogram(codes).c_str());
  // Some bytes must matter: a reader that ignored its input would pass everything.
  EXPECT_GT(codes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, Damaged, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<Fixture>& i) {
                           return std::string(i.param.name);
                         });

// ---- damaged context files, read back under the current name -----------------------------

struct ContextFixture {
  const char* name;
  std::function<Laid(const fs::path& root)> lay;
};
void PrintTo(const ContextFixture& f, std::ostream* os) {
  *os << f.name;
}

const ContextFixture kContextFixtures[] = {
    {"Http",
     [](const fs::path& root) { return LayHttp(root, WriteHttpConfig(RealisticHttpConfig())); }},
    {"Emule",
     [](const fs::path& root) { return LayEmule(root, WriteEmuleConfig(SmallEmuleCfg())); }},
    {"Bt", [](const fs::path& root) { return LayBt(root, Movie().bytes, MovieCfg(), Movie()); }},
};

class DamagedContext : public testing::TestWithParam<ContextFixture> {};

// A context file damaged anywhere that matters is refused: the digest covers the body, the
// magic, length and section bits are checked. A read-back touches nothing.
TEST_P(DamagedContext, EveryCutAndFlipIsRefusedAndTouchesNothing) {
  qv::test::TempDir dir;
  Laid l = GetParam().lay(dir.path());
  ASSERT_EQ(qv::test::CallV2(l.setup.tempPath, l.setup.configDir).code, 0);
  const fs::path context = l.setup.downloads[0].contextFile;
  const std::string intact = Str(qv::test::ReadFile(context));
  ASSERT_FALSE(intact.empty());

  const qv::test::V2Result good = qv::test::CallV2(l.setup.currentTempPath, l.setup.configDir);
  ASSERT_EQ(good.code, 0);
  bool accepted = false;
  auto check = [&](const std::string& bytes, const std::string& label) {
    SCOPED_TRACE(label);
    qv::test::WriteFile(context, bytes);
    const qv::test::Tree before = qv::test::Snapshot(l.root);
    qv::test::V2Result r = qv::test::CallV2(l.setup.currentTempPath, l.setup.configDir);
    if (accepted) {
      EXPECT_TRUE(Same(r, good)) << "code " << r.code;
    } else {
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.taskType, 0u);
    }
    EXPECT_EQ(qv::test::DescribeTreeDifference(before, qv::test::Snapshot(l.root)), "");
  };
  for (size_t n = 0; n < intact.size(); n += 10)
    check(intact.substr(0, n), "cut at " + std::to_string(n));
  for (size_t i = 0; i < intact.size(); ++i) {
    std::string bytes = intact;
    bytes[i] = static_cast<char>(~bytes[i]);
    // Only the three low bits of the section flags (offset 28) are looked at: the other
    // flag bytes may hold anything.
    accepted = i > 28 && i < 36;
    check(bytes, "byte " + std::to_string(i) + " flipped");
  }
  accepted = false;
  qv::test::WriteFile(context, intact);
  EXPECT_EQ(qv::test::CallV2(l.setup.currentTempPath, l.setup.configDir).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedContext, testing::ValuesIn(kContextFixtures),
                         [](const testing::TestParamInfo<ContextFixture>& i) {
                           return std::string(i.param.name);
                         });

// ---- hostile sizes and paths --------------------------------------------------------------

// A torrent padded with an unhashed top-level key to exactly `size` bytes.
BuiltTorrent MovieOfSize(size_t size) {
  TorrentRecipe recipe = MovieTorrent();
  // "7:comment" and the string's length prefix come on top of the padding itself.
  const size_t base = Movie().bytes.size() + 9;
  for (size_t digits = 1; digits <= 10; ++digits) {
    if (base + digits + 1 > size) break;
    const size_t pad = size - base - digits - 1;
    if (std::to_string(pad).size() != digits) continue;
    recipe.extraTop = {{"comment", BValue::Str(std::string(pad, 'p'))}};
    BuiltTorrent t = BuildTorrent(recipe);
    if (t.bytes.size() == size) return t;
  }
  ADD_FAILURE() << "cannot pad the torrent to " << size;
  return Movie();
}

struct HostileCase {
  const char* name;
  std::function<Laid(const fs::path& root)> lay;
  int32_t code;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr size_t k30MiB = 30u * 1024 * 1024;

const HostileCase kHostile[] = {
    {"TorrentOfOneByteUnder30MiB",
     [](const fs::path& root) {
       BuiltTorrent t = MovieOfSize(k30MiB - 1);
       return LayBt(root, t.bytes, MovieCfg(), t);
     },
     0},
    {"TorrentOfExactly30MiB",
     [](const fs::path& root) {
       BuiltTorrent t = MovieOfSize(k30MiB);
       return LayBt(root, t.bytes, MovieCfg(), t);
     },
     5},
    // The size does not fit the signed 32-bit size the whole-file read takes, so it is
    // refused before anything is allocated.
    {"SparseConfigurationOf2GiB",
     [](const fs::path& root) {
       Laid l = LayHttp(root, WriteHttpConfig(RealisticHttpConfig()));
       fs::resize_file(l.target, 2ull * 1024 * 1024 * 1024);
       return l;
     },
     2},
    {"EmptyConfiguration", [](const fs::path& root) { return LayHttp(root, {}); }, 2},
    {"HttpConfigurationIsADirectory",
     [](const fs::path& root) {
       Laid l = LayHttp(root, WriteHttpConfig(RealisticHttpConfig()));
       fs::remove(l.target);
       fs::create_directories(l.target / "inner");
       qv::test::WriteFile(l.target / "inner" / "f", std::string("f"));
       return l;
     },
     1},
    {"BtConfigurationIsADirectory",
     [](const fs::path& root) {
       Laid l = LayBt(root, Movie().bytes, MovieCfg(), Movie());
       fs::remove(l.target);
       fs::create_directories(l.target);
       return l;
     },
     1},
    // A lone high surrogate cannot name a file on this system: nothing is found and
    // nothing is touched.
    {"TemporaryPathWithALoneSurrogate",
     [](const fs::path& root) {
       Laid l = LayHttp(root, WriteHttpConfig(RealisticHttpConfig()));
       l.setup.tempPath =
           U16(root / "dl") + u"/a" + std::u16string(1, char16_t(0xD800)) + u".zip.np";
       return l;
     },
     1},
    {"TemporaryPathWithALoneLowSurrogate",
     [](const fs::path& root) {
       Laid l = LayHttp(root, WriteHttpConfig(RealisticHttpConfig()));
       l.setup.tempPath =
           U16(root / "dl") + u"/" + std::u16string(1, char16_t(0xDC00)) + u"a.zip.np";
       return l;
     },
     1},
    {"BtConfigFolderWithALoneSurrogate",
     [](const fs::path& root) {
       Laid l = LayBt(root, Movie().bytes, MovieCfg(), Movie());
       l.setup.configDir = U16(root) + u"/c" + std::u16string(1, char16_t(0xDBFF)) + u"/";
       return l;
     },
     1},
    // Deep folders: the paths are well over 260 UTF-16 units and still migrate.
    {"HttpPathsOver260Units",
     [](const fs::path& root) {
       fs::path deep = root / "long";
       for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
       Laid l = LayHttp(deep, WriteHttpConfig(RealisticHttpConfig()));
       EXPECT_GT(l.setup.tempPath.size(), 400u);
       l.root = root;
       return l;
     },
     0},
    {"BtPathsOver260Units",
     [](const fs::path& root) {
       fs::path deep = root / "long";
       for (int i = 0; i < 5; ++i) deep /= std::string(60, static_cast<char>('k' + i));
       Laid l = LayBt(deep, Movie().bytes, MovieCfg(), Movie());
       EXPECT_GT(l.setup.tempPath.size(), 300u);
       l.root = root;
       return l;
     },
     0},
};

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, GivesItsCodeAndTouchesNothingElse) {
  qv::test::TempDir dir;
  Laid l = GetParam().lay(dir.path());
  double seconds = 0;
  int32_t code = CallAndCheck(l, GetParam().name, &seconds);
  EXPECT_EQ(code, GetParam().code);
  EXPECT_LT(seconds, 10.0);
  std::printf("%s: code %d in %.3f s\n", GetParam().name, code, seconds);

  // The other export gives the same code on the same layout, laid out afresh.
  qv::test::TempDir again;
  Laid l1 = GetParam().lay(again.path());
  const qv::test::Tree before = Snapshot(l1.root);
  EXPECT_EQ(qv::test::CallV1(l1.setup.tempPath, l1.setup.configDir).code, GetParam().code);
  if (GetParam().code != 0) {
    EXPECT_EQ(qv::test::DescribeTreeDifference(before, Snapshot(l1.root)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase>& i) {
                           return std::string(i.param.name);
                         });

// ---- a torrent whose paths climb out of its folder ---------------------------------------

// The torrent lists x.bin and files under "..": the temporary files those entries would
// name lie outside the torrent's folder and belong to someone else. The download migrates;
// they are neither moved nor changed. A file named ".." stays inside: its temporary file
// is "...bt.np" in the torrent's folder, and it moves with the rest.
TEST(BadInput, TorrentPathsWithDotDotTouchNothingOutside) {
  qv::test::TempDir dir;
  const fs::path root = dir.path();
  TorrentRecipe recipe = MovieTorrent();
  recipe.files = {{{"x.bin"}, 5000, {}, {}},
                  {{"..", "escape.bin"}, 100, {}, {}},
                  {{"sub", "..", "..", "..", "far.bin"}, 100, {}, {}},
                  {{".."}, 100, {}, {}}};
  const BuiltTorrent t = BuildTorrent(recipe);
  BtConfig cfg;
  cfg.totalSize = 5300;
  cfg.bitCount = 2;
  cfg.bitmap = std::string("\x01", 1);
  cfg.verifiedRanges = {{0, 4096}};
  cfg.unverifiedRanges = {{4096, 1204}};
  BtDownloadLayout b;
  b.torrentPath = root / "dl" / "movie" / "m.torrent";
  b.torrentBytes = t.bytes;
  b.configDir = root / "cfg";
  b.cfgBytes = WriteBtConfig(cfg);
  BtDownloadLayout::Temp x;
  x.stem = root / "dl" / "movie" / "x.bin";
  x.content = std::string(5000, 'x');
  b.temps = {x};
  ASSERT_TRUE(WriteBtDownload(b, t.infoOffset, t.infoLength));
  // Where the escaping entries point (dl/movie/../escape.bin and
  // dl/movie/sub/../../../far.bin), and the names the bare ".." would build.
  qv::test::WriteFile(root / "dl" / "escape.bin.bt.np", std::string("not yours"));
  qv::test::WriteFile(root / "far.bin.bt.np", std::string("not yours either"));
  const fs::path dots = root / "dl" / "movie" / "...bt.np";
  qv::test::WriteFile(dots, std::string("odd"));
  qv::test::WriteFile(root / "dl" / "...bt.np", std::string("odd too"));

  Laid l;
  l.root = root;
  l.setup.tempPath = U16(x.Legacy());
  l.setup.configDir = U16(root / "cfg") + u"/";
  l.setup.currentTempPath = U16(x.Current());
  l.setup.downloads.push_back(
      {b.LegacyConfig(),
       b.ContextFile(),
       {{x.Legacy(), x.Current()}, {dots, root / "dl" / "movie" / "...bt.qvnp"}}});
  EXPECT_EQ(CallAndCheck(l, "dot-dot"), 0);
  EXPECT_EQ(Str(qv::test::ReadFile(root / "dl" / "movie" / "...bt.qvnp")), "odd");
  EXPECT_EQ(Str(qv::test::ReadFile(root / "dl" / "escape.bin.bt.np")), "not yours");
  EXPECT_FALSE(qv::test::Exists(root / "dl" / "escape.bin.bt.qvnp"));
  EXPECT_EQ(Str(qv::test::ReadFile(root / "far.bin.bt.np")), "not yours either");

  // Handing over the escaping file itself finds no torrent listing it above it.
  qv::test::V2Result r =
      qv::test::CallV2(U16(root / "dl" / "escape.bin.bt.np"), U16(root / "cfg") + u"/");
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(Str(qv::test::ReadFile(root / "dl" / "escape.bin.bt.np")), "not yours");
}

}  // namespace

}  // namespace qv::test
