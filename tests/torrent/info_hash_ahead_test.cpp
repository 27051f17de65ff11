// The info-hash worked out on a thread of its own beside the reader's other work.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/bytes.h"
#include "support/sha1_oracle.h"
#include "torrent/torrent_file.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

using writers::BuildTorrent;
using writers::BuiltTorrent;
using writers::TorrentFileRecipe;
using writers::TorrentRecipe;

// A multi-file torrent whose info dictionary is about pieceBytes long plus its file list;
// the piece hashes are random so that a digest over the wrong bytes shows.
BuiltTorrent Sized(size_t pieceBytes, uint64_t seed, const std::string& fileName = "f.bin") {
  std::mt19937_64 rng(seed);
  const std::vector<uint8_t> random = RandomBytes(rng, pieceBytes);
  TorrentRecipe desc;
  desc.name = "sized";
  desc.pieces = std::string(random.begin(), random.end());
  desc.files = {TorrentFileRecipe{{"a", fileName}, 1000, "", {}},
                TorrentFileRecipe{{"b.bin"}, 2000, "", {}}};
  return BuildTorrent(desc);
}

bool LoadBytes(TorrentFile& t, const std::vector<uint8_t>& bytes) {
  return t.LoadFromBuffer(bytes.data(), bytes.size());
}

TEST(InfoHashAhead, GivesTheDigestOfTheInfoBytesAtEverySize) {
  constexpr size_t kChunk = size_t{256} << 10;  // the worker's step
  struct Case {
    const char* what;
    size_t pieceBytes;
  } cases[] = {
      {"tiny", 0},
      {"one 64-byte block short of a chunk", kChunk - 200},
      {"just over one chunk", kChunk + 20},
      {"several chunks, ending mid-block", 3 * kChunk + 1000},
      {"above the default floor", TorrentFile::kInfoHashAheadMin + 4000},
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BuiltTorrent built = Sized(c.pieceBytes, seed++);
    const std::vector<uint8_t> bytes = AsBytes(built.bytes);
    const std::string expected = Sha1Oracle(built.InfoBytes());

    TorrentFile ahead;
    ASSERT_TRUE(LoadBytes(ahead, bytes));
    EXPECT_TRUE(ahead.StartInfoHash(0));
    // The readers a caller uses while the digest runs.
    const TorrentFile::FileNameScan scan =
        ahead.ScanFileNames([](const std::string& name) { return name == "f.bin"; });
    EXPECT_TRUE(scan.matched && scan.valid);
    TorrentInfo info;
    EXPECT_TRUE(ahead.ReadAll(info, TorrentFile::PeerLists::kSkip));
    EXPECT_EQ(info.InfoHash, expected);
    // Asked again, the same digest.
    TorrentInfo again;
    EXPECT_TRUE(ahead.ReadAll(again));
    EXPECT_EQ(again.InfoHash, expected);

    // Under the default floor only the large one starts; inline or not, the same digest.
    TorrentFile byDefault;
    ASSERT_TRUE(LoadBytes(byDefault, bytes));
    EXPECT_EQ(byDefault.StartInfoHash(), built.infoLength >= TorrentFile::kInfoHashAheadMin);
    TorrentInfo plain;
    EXPECT_TRUE(byDefault.ReadAll(plain));
    EXPECT_EQ(plain.InfoHash, expected);
  }
}

// An info dictionary of one file whose piece hashes are pieceBytes of random bytes.
std::string InfoDict(size_t pieceBytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<uint8_t> random = RandomBytes(rng, pieceBytes);
  return "d6:lengthi1000e4:name5:f.bin12:piece lengthi16384e6:pieces" + std::to_string(pieceBytes) +
         ":" + std::string(random.begin(), random.end()) + "e";
}

// The digest started before the parse, from where the root's first "info" value is
// guessed to start, for roots the guess gets right, gets wrong, or cannot make: always
// the digest of the info dictionary the parse takes, and the same verdict as a plain
// load.
TEST(InfoHashAhead, StartedBeforeTheParseGivesTheDigestOfTheDictionaryTheParseTakes) {
  constexpr size_t kChunk = size_t{256} << 10;
  const std::string big = InfoDict(3 * kChunk + 777, 1);
  const std::string other = InfoDict(kChunk + 5, 2);
  const std::string pad(5 * kChunk, 'p');
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += "i1e";
  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"info last", "d8:announce3:abc4:info" + big + "e", true},
      {"entries of every kind before info",
       "d8:announce3:abc13:announce-listll3:abc3:defel1:xee7:comment0:13:creation datei-5e"
       "4:dictd1:ai1e1:bli2eee4:info" +
           big + "e",
       true},
      {"info first, then more bytes than it holds",
       "d4:info" + other + "4:zpad" + std::to_string(pad.size()) + ":" + pad + "e", true},
      // Slow to parse, quick to hash: the worker is well past the end when it learns it.
      {"info first, then a million small values", "d4:info" + other + "4:zpadl" + many + "ee",
       true},
      {"info repeated: the parse takes the last", "d4:info" + other + "4:info" + big + "e", true},
      {"info not a dictionary", "d4:info" + std::to_string(big.size()) + ":" + big + "e", false},
      {"root a list", "l4:info" + big + "e", false},
      {"cut inside info", "d4:info" + big.substr(0, big.size() / 2), false},
      {"a length the guess cannot step over", "d8:announce99999999999:x4:info" + big + "e", false},
      {"info as the last bytes", "d4:info", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = AsBytes(c.bytes);
    TorrentFile plain;
    ASSERT_EQ(LoadBytes(plain, bytes), c.loads);
    // Several times: the worker may or may not pass the end before the parse finds it.
    for (int round = 0; round < 4; ++round) {
      TorrentFile early;
      ASSERT_EQ(early.LoadFromBuffer(bytes.data(), bytes.size(), 0), c.loads);
      if (!c.loads) continue;
      TorrentInfo info;
      early.ReadAll(info, TorrentFile::PeerLists::kSkip);
      EXPECT_EQ(info.InfoHash, Sha1Oracle(plain.InfoBytes()));
    }
  }
}

TEST(InfoHashAhead, StartsNothingWithoutAnInfoDictionaryOrTwice) {
  const BuiltTorrent built = Sized(1000, 7);
  struct Case {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"empty", ""},
      {"no info", "d3:fooi1ee"},
      {"info is a list", "d4:infoli1eee"},
      {"truncated", built.bytes.substr(0, built.bytes.size() - 1)},
  };
  for (const Case& c : refused) {
    TorrentFile t;
    EXPECT_FALSE(LoadBytes(t, AsBytes(c.bytes))) << c.what;
    EXPECT_FALSE(t.StartInfoHash(0)) << c.what;
  }
  TorrentFile never;
  EXPECT_FALSE(never.StartInfoHash(0));

  TorrentFile t;
  ASSERT_TRUE(LoadBytes(t, AsBytes(built.bytes)));
  EXPECT_FALSE(t.StartInfoHash(built.infoLength + 1));  // below the asked floor
  EXPECT_TRUE(t.StartInfoHash(built.infoLength));
  EXPECT_FALSE(t.StartInfoHash(0));  // already running for this torrent
  TorrentInfo info;
  EXPECT_TRUE(t.ReadAll(info));
  EXPECT_EQ(info.InfoHash, Sha1Oracle(built.InfoBytes()));
  EXPECT_FALSE(t.StartInfoHash(0));  // done for this torrent
}

// Whatever drops or replaces the loaded torrent while its digest runs waits for the
// task first; what is read afterwards is the new torrent's, never the old digest.
TEST(InfoHashAhead, ReplacingOrDroppingTheTorrentWhileHashingStopsIt) {
  const BuiltTorrent large = Sized(6u << 20, 11);
  const BuiltTorrent other = Sized(3u << 20, 12);
  const std::vector<uint8_t> largeBytes = AsBytes(large.bytes);
  const std::vector<uint8_t> otherBytes = AsBytes(other.bytes);
  const std::string emptySpan = Sha1Oracle("");
  struct Case {
    const char* what;
    std::function<bool(TorrentFile&)> then;  // false when nothing is loaded after it
    const BuiltTorrent* now;                 // what ReadAll must then describe
    bool startAgain;
  } cases[] = {
      {"Clear",
       [](TorrentFile& t) {
         t.Clear();
         return false;
       },
       nullptr, false},
      {"a failed load", [](TorrentFile& t) { return t.LoadFromBuffer(nullptr, 0); }, nullptr,
       false},
      {"another torrent", [&](TorrentFile& t) { return LoadBytes(t, otherBytes); }, &other, false},
      {"another torrent, hashed ahead too",
       [&](TorrentFile& t) { return LoadBytes(t, otherBytes); }, &other, true},
      {"the same torrent again", [&](TorrentFile& t) { return LoadBytes(t, largeBytes); }, &large,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentFile t;
    ASSERT_TRUE(LoadBytes(t, largeBytes));
    ASSERT_TRUE(t.StartInfoHash(0));
    EXPECT_EQ(c.then(t), c.now != nullptr);
    if (c.startAgain) {
      EXPECT_TRUE(t.StartInfoHash(0));
    }
    TorrentInfo info;
    EXPECT_EQ(t.ReadAll(info), c.now != nullptr);
    EXPECT_EQ(info.InfoHash, c.now ? Sha1Oracle(c.now->InfoBytes()) : emptySpan);
  }
  // Dropped with its digest running: the destructor waits (the sanitizers see a task
  // outliving the bytes it reads).
  for (int i = 0; i < 4; ++i) {
    TorrentFile t;
    ASSERT_TRUE(LoadBytes(t, largeBytes));
    ASSERT_TRUE(t.StartInfoHash(0));
  }
}

// The piece hashes ReadAll shares point into the buffer the task reads; Clear and
// Compact after ReadAll, as discovery does, leave a summary that stands on its own.
TEST(InfoHashAhead, SummaryOutlivesTheReaderThatHashedAhead) {
  const BuiltTorrent built = Sized(3u << 20, 21);
  TorrentInfo info;
  {
    TorrentFile t;
    ASSERT_TRUE(LoadBytes(t, AsBytes(built.bytes)));
    ASSERT_TRUE(t.StartInfoHash());
    ASSERT_TRUE(t.ReadAll(info, TorrentFile::PeerLists::kSkip));
    t.Clear();
    info.Pieces.Compact();
  }
  EXPECT_EQ(info.InfoHash, Sha1Oracle(built.InfoBytes()));
  ASSERT_EQ(info.Pieces.size(), 3u << 20);
  EXPECT_NE(built.bytes.find(std::string(info.Pieces.view())), std::string::npos);
  ASSERT_EQ(info.Files.size(), 2u);
  EXPECT_EQ(info.Files[0].Path(),
            std::string("a") + static_cast<char>(platform::kSeparator) + "f.bin");
}

// Undeclared names detected ahead of the file list wait for the digest first (a call runs
// one worker at a time): the digest and the names are what a reader without either gives.
TEST(InfoHashAhead, NamesDetectedAheadOfTheListKeepTheDigestAndTheNames) {
  std::mt19937_64 rng(31);
  const std::vector<uint8_t> random = RandomBytes(rng, size_t{3} << 20);
  TorrentRecipe desc;
  desc.name = "names";
  desc.pieces = std::string(random.begin(), random.end());
  // GBK text, no encoding key: every name but the first needs a detector.
  const std::string folders[] = {"\xD6\xD0\xCE\xC4", "\xB5\xE7\xD3\xB0"};
  desc.files.push_back({{"index.txt"}, 10, "", {}});
  for (int i = 0; i < 150; ++i) {
    desc.files.push_back({{folders[i % 2], "\xBA\xCF\xBC\xAF-" + std::to_string(i) + ".mkv"},
                          1000 + i,
                          "",
                          {}});
  }
  const BuiltTorrent built = BuildTorrent(desc);
  const std::vector<uint8_t> bytes = AsBytes(built.bytes);

  auto paths = [](const TorrentInfo& info) {
    std::vector<std::string> v;
    for (const TorrentFileEntry& e : info.Files) v.push_back(e.Path());
    return v;
  };
  TorrentFile plain;
  ASSERT_TRUE(LoadBytes(plain, bytes));
  TorrentInfo expected;
  ASSERT_TRUE(plain.ReadAll(expected, TorrentFile::PeerLists::kSkip));  // outside a call

  platform::CallScope call;
  TorrentFile ahead;
  ASSERT_TRUE(LoadBytes(ahead, bytes));
  ASSERT_TRUE(ahead.StartInfoHash(0));
  TorrentInfo info;
  ASSERT_TRUE(ahead.ReadAll(info, TorrentFile::PeerLists::kSkip));
  EXPECT_EQ(info.InfoHash, Sha1Oracle(built.InfoBytes()));
  EXPECT_EQ(paths(info), paths(expected));
  ASSERT_EQ(info.Files.size(), 151u);
}

}  // namespace
}  // namespace qv::test
