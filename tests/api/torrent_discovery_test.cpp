#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/import_job.h"
#include "api/torrent_catalogue.h"
#include "platform/platform.h"
#include "support/sha1_oracle.h"
#include "support/temp_dir.h"
#include "torrent/torrent_file.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

using writers::BuildTorrent;
using writers::BuiltTorrent;
using writers::TorrentFileRecipe;
using writers::TorrentRecipe;

namespace fs = std::filesystem;

// FindTorrent gets its start folder with a closing separator; a path that already ends in one is
// not given a second.
std::u16string Dir(const fs::path& p) {
  std::u16string s = U16(p);
  if (s.empty() || s.back() != platform::kSeparator) s.push_back(platform::kSeparator);
  return s;
}

// Only the info dictionary is digested, and the result is upper-case hex because that is the form
// the search hands back.
std::u16string ExpectedHash(const BuiltTorrent& t) {
  return U16(HexUpper(Sha1Oracle(t.InfoBytes())));
}

// Each inner list is one file's path in components, so {"sub", "y.bin"} is sub/y.bin. Lengths
// count up from 100, which makes no two files of a torrent equally long.
BuiltTorrent Multi(const std::string& name, std::vector<std::vector<std::string>> paths) {
  TorrentRecipe desc;
  desc.name = name;
  int64_t length = 100;
  for (auto& p : paths) desc.files.push_back(TorrentFileRecipe{std::move(p), length++, "", {}});
  return BuildTorrent(desc);
}

// With no file list in the recipe, the torrent's own name is the file name that gets matched.
BuiltTorrent Single(const std::string& name) {
  TorrentRecipe desc;
  desc.name = name;
  return BuildTorrent(desc);
}

void Put(const fs::path& p, const BuiltTorrent& t) {
  fs::create_directories(p.parent_path());
  qv::test::WriteFile(p, t.bytes);
}

// One byte of content will do, since the search goes by the temporary file's name.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  qv::test::WriteFile(p, std::string("x"));
}

// The candidates beside the task fail for different reasons: a folder, other names, another case,
// cut-off bytes, a bad piece length. Only then does the search reach the parent, where the file is
// listed as sub/y.bin.
TEST(TorrentDiscovery, SkipsDecoysAndFindsTheTorrentInTheParent) {
  TempDir root;
  const fs::path movie = root / "dl" / "movie";
  const fs::path sub = movie / "sub";
  const fs::path task = sub / "y.bin.bt.np";
  Touch(task);
  fs::create_directories(sub / "x.torrent");  // a folder, not a torrent
  Put(sub / "decoy.torrent", Multi("decoy", {{"z.bin"}, {"sub", "z2.bin"}}));
  Put(sub / "other-case.torrent", Multi("case", {{"sub", "Y.bin"}}));
  // Two dictionaries are opened and never closed, so parsing runs out of input.
  qv::test::WriteFile(sub / "broken.torrent", std::string("d4:infod"));
  // Lists the task's file but is not valid: piece length 2 past a multiple of 4.
  TorrentRecipe invalid;
  invalid.name = "bad";
  invalid.pieceLength = 16386;
  invalid.files = {{{"y.bin"}, 5, "", {}}};
  Put(sub / "invalid.torrent", BuildTorrent(invalid));
  const BuiltTorrent match = Multi("movie", {{"a.txt"}, {"sub", "y.bin"}});
  Put(movie / "m.torrent", match);

  ImportJob job(U16(task), U16(root / "cfg"));
  std::u16string hash;
  EXPECT_EQ(FindTorrent(job, Dir(sub), hash), U16(movie / "m.torrent"));
  EXPECT_EQ(hash, ExpectedHash(match));

  // The search result shows only which torrent won, so the rejected ones are also asked about one
  // by one.
  for (const char* name :
       {"decoy.torrent", "other-case.torrent", "broken.torrent", "invalid.torrent"}) {
    std::u16string h = u"untouched";
    EXPECT_FALSE(TorrentMatchesTask(job, U16(sub / name), h)) << name;
  }
  std::u16string h;
  EXPECT_FALSE(TorrentMatchesTask(job, U16(sub / "x.torrent"), h));
  EXPECT_TRUE(TorrentMatchesTask(job, U16(movie / "m.torrent"), h));
  EXPECT_EQ(h, ExpectedHash(match));
}

// A search that finds nothing says why the likeliest candidate was passed over: a torrent
// that lists the task's file but is not valid before one that cannot be loaded, whichever
// the search meets first (the task's folder is searched before its parent), and the same
// through a run's catalogue. One that finds its torrent reports nothing.
TEST(TorrentDiscovery, SaysWhyACandidateWasPassedOver) {
  enum Candidate { kNothing, kBroken, kInvalid, kMatch };
  const struct {
    const char* what;
    Candidate near, far;  // in the task's folder, in its parent
    const char* named;    // the candidate named, under the parent; nullptr: the status stays ok
    const char* where;
  } cases[] = {
      {"one that cannot be loaded", kBroken, kNothing, "sub/x.torrent",
       "offset 7: unexpected end of input"},
      {"one that lists it, met after one that cannot be loaded", kBroken, kInvalid, "x.torrent",
       "info (piece length is no multiple of 4)"},
      {"one that lists it, met before one that cannot be loaded", kInvalid, kBroken,
       "sub/x.torrent", "info (piece length is no multiple of 4)"},
      {"found after one that lists it", kInvalid, kMatch, nullptr, ""},
  };
  TorrentRecipe invalid;
  invalid.name = "bad";
  invalid.pieceLength = 16386;
  invalid.files = {{{"y.bin"}, 5, "", {}}};
  auto place = [&](const fs::path& at, Candidate what) {
    if (what == kBroken) qv::test::WriteFile(at, std::string("d4:infod"));
    if (what == kInvalid) Put(at, BuildTorrent(invalid));
    if (what == kMatch) Put(at, Multi("m", {{"y.bin"}}));
  };
  for (const auto& c : cases) {
    for (const bool catalogued : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (catalogued ? ", through a catalogue" : ""));
      TempDir root;
      const fs::path dl = root / "dl";
      Touch(dl / "sub" / "y.bin.bt.np");
      Put(dl / "sub" / "decoy.torrent", Multi("decoy", {{"z.bin"}}));
      place(dl / "sub" / "x.torrent", c.near);
      place(dl / "x.torrent", c.far);
      TorrentCatalogue catalogue;
      ImportJob job(U16(dl / "sub" / "y.bin.bt.np"), U16(root / "cfg"));
      if (catalogued) job.torrents = &catalogue;
      std::u16string hash;
      LoadStatus passedOver;
      const std::u16string found = FindTorrent(job, Dir(dl / "sub"), hash, nullptr, &passedOver);
      EXPECT_EQ(found.empty(), c.named != nullptr);
      if (!c.named) {
        EXPECT_TRUE(passedOver.ok()) << Describe(passedOver);
        continue;
      }
      EXPECT_EQ(passedOver.File, U16((dl / c.named).make_preferred()));
      EXPECT_EQ(Describe(passedOver), c.where);
    }
  }
}

// "a.zip.part" begins with the wanted name and "a.zi" is the beginning of it, so a prefix
// comparison in either direction would accept a wrong torrent.
TEST(TorrentDiscovery, MatchesTheWholeNameWithCase) {
  TempDir root;
  const fs::path dl = root / "dl";
  Touch(dl / "a.zip.bt.np");
  Put(dl / "upper.torrent", Single("A.zip"));
  Put(dl / "longer.torrent", Single("a.zip.part"));
  Put(dl / "shorter.torrent", Single("a.zi"));
  ImportJob job(U16(dl / "a.zip.bt.np"), U16(root / "cfg"));
  std::u16string hash;
  for (const char* name : {"upper.torrent", "longer.torrent", "shorter.torrent"}) {
    EXPECT_FALSE(TorrentMatchesTask(job, U16(dl / name), hash)) << name;
  }
  // Written only after the near misses were refused; the search then has to pick it out from among
  // them in the same folder.
  const BuiltTorrent exact = Single("a.zip");
  Put(dl / "exact.torrent", exact);
  EXPECT_EQ(FindTorrent(job, Dir(dl), hash), U16(dl / "exact.torrent"));
  EXPECT_EQ(hash, ExpectedHash(exact));
}

TEST(TorrentDiscovery, FindsTheTorrentTwoFoldersUpAndPrefersTheNearest) {
  TempDir root;
  const fs::path top = root / "a";
  const fs::path leaf = top / "b" / "c";
  Touch(leaf / "deep-file.dat.bt.np");
  const BuiltTorrent far = Multi("a", {{"b", "c", "deep-file.dat"}});
  Put(top / "far.torrent", far);
  ImportJob job(U16(leaf / "deep-file.dat.bt.np"), U16(root / "cfg"));
  std::u16string hash;
  // Neither c nor b holds a torrent yet, so the search has to climb from a/b/c to a.
  EXPECT_EQ(FindTorrent(job, Dir(leaf), hash), U16(top / "far.torrent"));
  EXPECT_EQ(hash, ExpectedHash(far));

  // Now two torrents list the file, each with a path relative to its own folder. The one in b is
  // one step up and must win over the one in a, two steps up.
  const BuiltTorrent near = Multi("b", {{"c", "deep-file.dat"}, {"extra"}});
  Put(top / "b" / "near.torrent", near);
  EXPECT_EQ(FindTorrent(job, Dir(leaf), hash), U16(top / "b" / "near.torrent"));
  EXPECT_EQ(hash, ExpectedHash(near));
}

TEST(TorrentDiscovery, UsesTheEntriesReadBeforeAFileListError) {
  TempDir root;
  const fs::path dl = root / "dl";
  Touch(dl / "first.bin.bt.np");
  // The second file has no "length": the list stops there, the first entry stays.
  writers::BValue files = writers::BValue::List(
      {writers::BValue::Dict(
           {{"length", writers::BValue::Int(7)},
            {"path", writers::BValue::List({writers::BValue::Str("first.bin")})}}),
       writers::BValue::Dict(
           {{"path", writers::BValue::List({writers::BValue::Str("second.bin")})}})});
  // The placeholder only gives the builder a file list to write; that list is cut out below and
  // the broken one put in its place.
  TorrentRecipe desc;
  desc.files = {{{"placeholder"}, 1, "", {}}};
  BuiltTorrent t = BuildTorrent(desc);
  const std::string from = "5:filesl";
  // The search text includes the "l" that opens the list, and the -1 steps back onto it, because
  // Encode() brings its own opening "l" and closing "e". For the 8 characters of "5:filesl", start
  // lies 7 past the match.
  size_t start = t.bytes.find(from) + from.size() - 1;
  size_t end = t.bytes.find("4:name", start);
  t.bytes.replace(start, end - start, files.Encode());
  // The dictionary's length has to follow the change in the list, or the expected hash would cover
  // the wrong bytes.
  t.infoLength += files.Encode().size() - (end - start);
  Put(dl / "partial.torrent", t);
  ImportJob job(U16(dl / "first.bin.bt.np"), U16(root / "cfg"));
  std::u16string hash;
  EXPECT_EQ(FindTorrent(job, Dir(dl), hash), U16(dl / "partial.torrent"));
  EXPECT_EQ(hash, ExpectedHash(t));
}

// A decoy whose every entry has the task's name: one reading settles it, whatever the
// number of entries (the whole list once per entry would take hours at 30 MiB), and
// which torrent is taken does not change.
TEST(TorrentDiscovery, DecoyListingTheNameInEveryEntry) {
  constexpr int kEntries = 40000;
  // The "e" before "4:name" closes the file list, and the last two close the info dictionary and
  // the torrent. The piece length is passed already encoded, as "i16384e".
  auto decoy = [](const std::string& first, const std::string& each, const std::string& last,
                  const std::string& pieceLength) {
    std::string files = first;
    for (int i = 0; i < kEntries; ++i) files += each;
    return "d4:infod5:filesl" + files + last + "e4:name5:decoy12:piece length" + pieceLength + "ee";
  };
  const std::string named = "d6:lengthi1e4:pathl5:y.binee";
  // The decoy lies nearer to the task than the right torrent, so taken says whether it wins. A
  // matching name is not enough: a bad piece length or a nameless later entry rejects the whole
  // torrent, while a list that merely breaks off keeps the entries before the break.
  const struct {
    const char* what;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"valid", decoy("", named, "", "i16384e"), true},
      {"piece length not a multiple of 4", decoy("", named, "", "i16386e"), false},
      {"a later entry without a name", decoy("", named, "d6:lengthi1e4:pathl0:ee", "i16384e"),
       false},
      {"two single-space names after the matches",
       decoy("", named, "d6:lengthi1e4:pathl1: eed6:lengthi1e4:pathl1: ee", "i16384e"), false},
      {"an element that is no file before the matches", decoy("le", named, "", "i16384e"), false},
      {"a file list that stops after the matches",
       decoy("", named, "d4:pathl1:zee" + std::string("le"), "i16384e"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path movie = root / "movie";
    const fs::path sub = movie / "sub";
    Touch(sub / "y.bin.bt.np");
    qv::test::WriteFile(sub / "decoy.torrent", c.bytes);
    // This torrent fits in all cases, so a refused decoy still leaves something to find and parsed
    // is set either way.
    const BuiltTorrent right = Multi("movie", {{"sub", "y.bin"}});
    Put(movie / "m.torrent", right);
    ImportJob job(U16(sub / "y.bin.bt.np"), U16(root / "cfg"));
    std::u16string hash;
    std::shared_ptr<const ParsedTorrent> parsed;
    const std::u16string found = FindTorrent(job, Dir(sub), hash, &parsed);
    ASSERT_TRUE(parsed);
    if (c.taken) {
      EXPECT_EQ(found, U16(sub / "decoy.torrent"));
      // Holds for the list that breaks off too: the element without a length is not counted.
      EXPECT_EQ(parsed->info.Files.size(), static_cast<size_t>(kEntries));
    } else {
      EXPECT_EQ(found, U16(movie / "m.torrent"));
      EXPECT_EQ(hash, ExpectedHash(right));
      // A single entry shows that parsed belongs to the torrent taken and not to the decoy read
      // before it.
      EXPECT_EQ(parsed->info.Files.size(), 1u);
    }
    std::u16string h;
    EXPECT_EQ(TorrentMatchesTask(job, U16(sub / "decoy.torrent"), h), c.taken);
  }
}

// Torrents whose info dictionaries are large enough to be hashed beside the scan: the
// rejected ones stop their digest, and the one taken carries its own.
TEST(TorrentDiscovery, LargeCandidatesHashedAheadGiveTheTakenOnesDigest) {
  // The pieces string alone is longer than kInfoHashAheadMin, which puts the info dictionary over
  // the limit as well. A different fill character per torrent makes mixed-up pieces or digests
  // show.
  auto large = [](const std::string& fileName, int64_t pieceLength, char fill) {
    TorrentRecipe desc;
    desc.name = "large";
    desc.pieceLength = pieceLength;
    desc.pieces = std::string(TorrentFile::kInfoHashAheadMin + 20 * 97, fill);
    desc.files = {{{"sub", fileName}, 5000, "", {}}, {{"other.bin"}, 10, "", {}}};
    return BuildTorrent(desc);
  };
  TempDir root;
  const fs::path dl = root / "dl";
  Touch(dl / "y.bin.bt.np");
  const BuiltTorrent right = large("y.bin", 16384, 'r');
  const BuiltTorrent invalid = large("y.bin", 16386, 'i');  // names the file, not valid
  ASSERT_GE(right.infoLength, TorrentFile::kInfoHashAheadMin);
  Put(dl / "a-decoy.torrent", large("z.bin", 16384, 'a'));
  Put(dl / "b-invalid.torrent", invalid);
  Put(dl / "c-right.torrent", right);
  Put(dl / "d-decoy.torrent", large("Y.bin", 16384, 'd'));

  ImportJob job(U16(dl / "y.bin.bt.np"), U16(root / "cfg"));
  std::u16string hash;
  std::shared_ptr<const ParsedTorrent> parsed;
  EXPECT_EQ(FindTorrent(job, Dir(dl), hash, &parsed), U16(dl / "c-right.torrent"));
  EXPECT_EQ(hash, ExpectedHash(right));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(U16(HexUpper(parsed->info.InfoHash)), ExpectedHash(right));
  // The pieces must still be readable through parsed after the search has returned.
  EXPECT_EQ(parsed->info.Pieces.view(), std::string(TorrentFile::kInfoHashAheadMin + 20 * 97, 'r'));
  for (const char* name : {"a-decoy.torrent", "b-invalid.torrent", "d-decoy.torrent"}) {
    // The marker shows that a refused candidate leaves the caller's hash as it was.
    std::u16string h = u"untouched";
    EXPECT_FALSE(TorrentMatchesTask(job, U16(dl / name), h)) << name;
    EXPECT_EQ(h, u"untouched") << name;
  }
}

// A run's catalogue reads each folder once; the search through it must give what the
// search gives alone, for the same tree: the nearest folder first, the folder's listing
// order, and decoys, invalid and broken torrents passed over.
TEST(TorrentDiscovery, ACatalogueGivesTheSearchItsOwnAnswer) {
  TempDir root;
  const fs::path movie = root / "dl" / "movie";
  const fs::path sub = movie / "sub";
  Put(sub / "decoy.torrent", Multi("decoy", {{"z.bin"}, {"sub", "z2.bin"}}));
  Put(sub / "other-case.torrent", Multi("case", {{"sub", "Y.bin"}}));
  qv::test::WriteFile(sub / "broken.torrent", std::string("d4:infod"));
  fs::create_directories(sub / "x.torrent");
  TorrentRecipe invalid;
  invalid.name = "bad";
  invalid.pieceLength = 16386;
  invalid.files = {{{"y.bin"}, 5, "", {}}};
  Put(sub / "invalid.torrent", BuildTorrent(invalid));
  Put(movie / "m.torrent", Multi("movie", {{"a.txt"}, {"sub", "y.bin"}}));
  // Three torrents of one folder list the same name: the listing order decides.
  for (const char* name : {"one", "two", "three"}) {
    Put(root / "dl" / "same" / (std::string(name) + ".torrent"), Multi(name, {{"x.bin"}}));
  }
  Put(root / "a" / "far.torrent", Multi("a", {{"b", "c", "deep.dat"}}));
  Put(root / "a" / "b" / "near.torrent", Multi("b", {{"c", "deep.dat"}, {"extra"}}));
  const fs::path tasks[] = {sub / "y.bin.bt.np",         sub / "z.bin.bt.np",
                            sub / "none.bin.bt.np",      root / "dl" / "same" / "x.bin.bt.np",
                            root / "a" / "b" / "c" / "deep.dat.bt.np", movie / "a.txt.bt.qvnp"};
  TorrentCatalogue catalogue;
  for (const fs::path& task : tasks) {
    SCOPED_TRACE(task.string());
    ImportJob alone(U16(task), U16(root / "cfg"));
    ImportJob through(U16(task), U16(root / "cfg"));
    through.torrents = &catalogue;
    std::u16string aloneHash, throughHash;
    std::shared_ptr<const ParsedTorrent> parsed;
    const std::u16string expected = FindTorrent(alone, Dir(task.parent_path()), aloneHash);
    EXPECT_EQ(FindTorrent(through, Dir(task.parent_path()), throughHash, &parsed), expected);
    EXPECT_EQ(throughHash, aloneHash);
    if (!expected.empty()) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->path, expected);
    }
  }
  // Valid torrents only, once each, from the folders asked about (the search climbs past
  // the test's folder: what lies above is not the test's).
  size_t ours = 0;
  for (const std::u16string& t : catalogue.Torrents()) ours += t.rfind(U16(root.path()), 0) == 0;
  // decoy, other-case, m, one, two, three and near; far's folder is never asked about,
  // the search stops at near's.
  EXPECT_EQ(ours, 7u);
}

TEST(TorrentDiscovery, NothingFoundGivesAnEmptyPath) {
  TempDir root;
  const fs::path dl = root / "dl" / "x";
  // The search goes on into parent folders, so the name is one that no torrent lying above the
  // test's folder is likely to list.
  const std::string unique = "qv-discovery-no-such-file-7f3a9c.bin";
  Touch(dl / (unique + ".bt.np"));
  Put(dl / "decoy.torrent", Single("something-else.bin"));
  ImportJob job(U16(dl / (unique + ".bt.np")), U16(root / "cfg"));
  std::u16string hash = u"keep";
  EXPECT_EQ(FindTorrent(job, Dir(dl), hash), u"");
}

}  // namespace
}  // namespace qv::test
