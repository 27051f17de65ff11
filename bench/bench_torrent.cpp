// Torrent reading: our Load + ReadAll + ReadFiles against libtorrent's torrent_info and
// against the floor of any reader (libtorrent's bare bdecode plus an OpenSSL SHA-1 of
// the info bytes), on three generated torrents.
//
// Times: every variant starts from the same bytes in memory (ours through
// LoadFromBuffer, which copies them once, as Load's single read would), so the ratios
// compare parsing, not the page cache. Load from the file is timed too, for reference.
//
// Adversarial inputs, after the three samples: torrents just under 30 MiB made of tiny
// elements ("le", "0:", "i0e", "de") in the file list, a path list, the tracker tiers,
// the nodes or the web seeds, each read as one migration call reads it (ImportJob::Run
// for a task named after a file of it: first with no configuration, so the call ends
// after discovery, then, for a torrent discovery takes, with a configuration under its
// info-hash, so the call migrates) and by Load + ReadAll. ratio
// torrent_adversarial_peak_vs_size is the worst peak growth of a call over the file's
// size. ratio discovery_decoy_vs_one_read is
// such a call with a 30 MiB decoy whose every entry has the task's name, over one Load +
// ReadAll of the decoy: the worse of a decoy that is not valid (discovery goes on to the
// right torrent in the parent folder) and one that is (it is taken).
//
// Peak memory: a counting replacement of the global operator new/delete records the
// bytes live at any moment. Being global, it sees libtorrent's allocations as well as
// ours. Both sides start from the file on disk (our Load, libtorrent's torrent_info from
// the file name), so each one's read buffer is counted. Each side builds what
// torrent_info holds once: ours is Load + ReadAll; the timed contender's extra ReadFiles
// (a second file list) is shown beside it, outside the ratio. Memory taken with malloc directly
// (none on our side) would not be seen.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "api/import_job.h"
#include "counting_allocator.h"
#include "platform/call_scope.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/torrent_writer.h"

#ifdef QV_HAVE_LIBTORRENT
#include <libtorrent/bdecode.hpp>
#include <libtorrent/torrent_info.hpp>
#endif

namespace {

using qv::test::g_counting;
using qv::test::g_live;
using qv::test::PeakBytes;
using qv::writers::BValue;

// ---- generated torrents ---------------------------------------------------------------

struct Sample {
  std::string name;
  std::string bytes;
  std::filesystem::path path;
  size_t files = 0;
};

const char* kWords[] = {"alpha",
                        "Season 01",
                        "disc",
                        "extras",
                        "Making Of",
                        "soundtrack",
                        "chapter",
                        "bonus material",
                        "scans",
                        "subtitles",
                        "2019",
                        "remaster",
                        "\xe9\x9f\xb3\xe4\xb9\x90",
                        "caf\xc3\xa9",
                        "Live at the Hall",
                        "demo"};

std::string Component(std::mt19937& rng, int serial, bool last) {
  std::string s = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  s += ' ';
  s += std::to_string(serial);
  if (last) {
    static const char* ext[] = {".flac", ".mkv", ".jpg", ".txt", ".bin", ".nfo"};
    s += " - track title number ";
    s += std::to_string(rng() % 1000);
    s += ext[rng() % 6];
  }
  return s;
}

// A multi-file torrent of just under targetBytes with fileCount files, laid out as
// creators write them: files grouped by folder, folders sharing parents. The piece count
// fills the rest, and the file lengths add up to it so that libtorrent accepts the torrent.
Sample MakeMulti(const std::string& label, size_t fileCount, size_t targetBytes, int minDepth,
                 int maxDepth, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> dir;
  int folderSerial = 0;
  size_t left = 0;
  while (paths.size() < fileCount) {
    if (left == 0) {
      int depth =
          minDepth + static_cast<int>(rng() % static_cast<uint32_t>(maxDepth - minDepth + 1));
      size_t keep = dir.empty() ? 0 : rng() % dir.size();
      dir.resize(std::min(keep, static_cast<size_t>(depth - 1)));
      while (dir.size() + 1 < static_cast<size_t>(depth))
        dir.push_back(Component(rng, ++folderSerial, false));
      left = 10 + rng() % 50;
    }
    --left;
    std::vector<std::string> path = dir;
    path.push_back(Component(rng, static_cast<int>(paths.size()), true));
    paths.push_back(std::move(path));
  }
  const int64_t pieceLength = 1 << 18;
  size_t pieceCount = targetBytes / 40;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Lengths in pairs around the mean, the last file taking the rest, so the total is
    // exactly pieceCount pieces less a partial last piece.
    int64_t total = static_cast<int64_t>(pieceCount) * pieceLength - 1000;
    int64_t each = total / static_cast<int64_t>(fileCount);
    int64_t used = 0, swing = 0;
    std::mt19937 lengths(seed + 1);
    BValue files = BValue::List();
    for (size_t i = 0; i < fileCount; ++i) {
      if (i % 2 == 0) swing = static_cast<int64_t>(lengths() % static_cast<uint64_t>(each / 2 + 1));
      int64_t len = i + 1 == fileCount ? total - used : (i % 2 == 0 ? each - swing : each + swing);
      used += len;
      BValue path = BValue::List();
      for (const std::string& c : paths[i]) path.Append(BValue::Str(c));
      files.Append(BValue::Dict({{"length", BValue::Int(len)}, {"path", std::move(path)}}));
    }
    BValue info =
        BValue::Dict({{"files", std::move(files)},
                      {"name", BValue::Str(label + " collection")},
                      {"piece length", BValue::Int(pieceLength)},
                      {"pieces", BValue::Str(qv::writers::FakePieces(total, pieceLength))}});
    BValue top = BValue::Dict(
        {{"announce", BValue::Str("http://tracker.example.org:6969/announce")},
         {"announce-list",
          BValue::List({BValue::List({BValue::Str("http://tracker.example.org:6969/announce")}),
                        BValue::List({BValue::Str("udp://backup.example.net:1337")})})},
         {"comment", BValue::Str("generated for the benchmark")},
         {"creation date", BValue::Int(1700000000)},
         {"info", std::move(info)}});
    std::string bytes = top.Encode();
    if (bytes.size() <= targetBytes && bytes.size() + 4096 > targetBytes) {
      Sample s;
      s.name = label;
      s.bytes = std::move(bytes);
      s.files = fileCount;
      return s;
    }
    int64_t diff = static_cast<int64_t>(targetBytes) - static_cast<int64_t>(bytes.size()) - 1024;
    pieceCount = static_cast<size_t>(static_cast<int64_t>(pieceCount) + diff / 20);
  }
  std::fprintf(stderr, "could not size the %s torrent\n", label.c_str());
  std::exit(1);
}

Sample MakeSmall() {
  const int64_t pieceLength = 1 << 18;
  const int64_t total = int64_t{1000} * pieceLength - 12345;  // 1000 pieces: 20 KB of hashes
  BValue info =
      BValue::Dict({{"length", BValue::Int(total)},
                    {"name", BValue::Str("Some.Linux.Distribution-24.04-desktop-amd64.iso")},
                    {"piece length", BValue::Int(pieceLength)},
                    {"pieces", BValue::Str(qv::writers::FakePieces(total, pieceLength))}});
  BValue top = BValue::Dict({{"announce", BValue::Str("https://torrent.example.com/announce")},
                             {"comment", BValue::Str("small")},
                             {"info", std::move(info)}});
  Sample s;
  s.name = "small";
  s.bytes = top.Encode();
  s.files = 1;
  return s;
}

std::vector<Sample>& Samples() {
  static std::vector<Sample> samples;
  return samples;
}

// ---- the contenders -------------------------------------------------------------------

size_t OursFromBuffer(const std::string& bytes) {
  qv::TorrentFile t;
  if (!t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return 0;
  qv::TorrentInfo info;
  t.ReadAll(info);
  qv::TorrentFileList files;
  t.ReadFiles(files);
  return info.Files.size() + files.size();
}

// What torrent_info gives in one object (the file list once, the piece hashes, the name,
// the info-hash, the peer lists): Load + ReadAll. The peak memory is measured on this.
size_t OursSummaryFromFile(const std::filesystem::path& path) {
  qv::TorrentFile t;
  std::string u8 = path.string();
  if (!t.Load(std::u16string(u8.begin(), u8.end()))) return 0;  // the temporary path is ASCII
  qv::TorrentInfo info;
  t.ReadAll(info);
  return info.Files.size();
}

size_t OursFromFile(const std::filesystem::path& path) {
  qv::TorrentFile t;
  std::string u8 = path.string();
  std::u16string p(u8.begin(), u8.end());  // the temporary path is ASCII
  if (!t.Load(p)) return 0;
  qv::TorrentInfo info;
  t.ReadAll(info);
  qv::TorrentFileList files;
  t.ReadFiles(files);
  return info.Files.size() + files.size();
}

#ifdef QV_HAVE_LIBTORRENT
lt::load_torrent_limits Limits() {
  lt::load_torrent_limits l;
  l.max_buffer_size = 64 << 20;
  l.max_pieces = 1 << 24;
  l.max_decode_depth = 512;
  l.max_decode_tokens = 1 << 26;
  return l;
}

size_t LibtorrentFromBuffer(const std::string& bytes) {
  lt::error_code ec;
  lt::torrent_info ti(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                      Limits(), lt::from_span);
  return static_cast<size_t>(ti.num_files());
}

size_t LibtorrentFromFile(const std::filesystem::path& path) {
  lt::torrent_info ti(path.string(), Limits());
  return static_cast<size_t>(ti.num_files());
}

size_t Floor(const std::string& bytes) {
  lt::error_code ec;
  int pos = 0;
  lt::bdecode_node root =
      lt::bdecode(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec,
                  &pos, 512, 1 << 26);
  if (ec) return 0;
  lt::bdecode_node info = root.dict_find_dict("info");
  lt::span<char const> section = info.data_section();
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(section.data()), static_cast<size_t>(section.size()),
       digest);
  benchmark::DoNotOptimize(digest);
  return static_cast<size_t>(section.size());
}
#endif

template <typename F>
void Register(const std::string& name, F f) {
  // The median of several repetitions: the machine is shared, single runs are noisy.
  benchmark::RegisterBenchmark(name.c_str(),
                               [f](benchmark::State& state) {
                                 for (auto _ : state) benchmark::DoNotOptimize(f());
                               })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.3)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

// What stays live after each step of ours, to show where the peak comes from.
void PrintBreakdown(const Sample& s) {
  g_counting.store(true);
  int64_t base = g_live.load();
  std::string u8 = s.path.string();
  {
    qv::TorrentFile t;
    t.Load(std::u16string(u8.begin(), u8.end()));
    int64_t afterLoad = g_live.load() - base;
    qv::TorrentInfo info;
    t.ReadAll(info);
    int64_t afterReadAll = g_live.load() - base;
    qv::TorrentFileList files;
    t.ReadFiles(files);
    int64_t afterReadFiles = g_live.load() - base;
    std::printf(
        "%s live bytes: after Load %.1f MB (of which the file %.1f MB), after ReadAll %.1f MB,"
        " after ReadFiles %.1f MB\n",
        s.name.c_str(), afterLoad / 1e6, s.bytes.size() / 1e6, afterReadAll / 1e6,
        afterReadFiles / 1e6);
  }
  g_counting.store(false);
}

class Capture : public benchmark::ConsoleReporter {
 public:
  Capture() : ConsoleReporter(OO_None) {}  // plain, as qv::test::MedianCollector
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/min_time"));
      times[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// ---- adversarial inputs ---------------------------------------------------------------

std::u16string U16(const std::filesystem::path& p) {
  const std::string s = p.string();  // the benchmark's paths are ASCII
  return std::u16string(s.begin(), s.end());
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// head, then as many copies of element as fit below the size limit, then tail.
std::string Fill(const std::string& head, const std::string& element, const std::string& tail) {
  const size_t room = qv::kTorrentSizeLimit - 1 - head.size() - tail.size();
  std::string out;
  out.reserve(qv::kTorrentSizeLimit);
  out += head;
  for (size_t n = room / element.size(); n > 0; --n) out += element;
  out += tail;
  return out;
}

struct Shape {
  const char* name;
  std::string bytes;
};

std::vector<Shape> AdversarialShapes() {
  // A valid single file named "a", for shapes whose tiny elements sit outside the info.
  const std::string info = "4:infod6:lengthi1e4:name1:a12:piece lengthi16384ee";
  const std::string tail = "e4:name1:a12:piece lengthi16384eee";
  std::vector<Shape> shapes;
  for (const char* element : {"le", "0:", "i0e", "de"}) {
    shapes.push_back({nullptr, Fill("d4:infod5:filesl", element, tail)});
  }
  shapes[0].name = "files of le";
  shapes[1].name = "files of 0:";
  shapes[2].name = "files of i0e";
  shapes[3].name = "files of de";
  shapes.push_back(
      {"one path of 0:", Fill("d4:infod5:filesld6:lengthi1e4:pathl", "0:", "1:aee" + tail)});
  shapes.push_back({"smallest files", Fill("d4:infod5:filesld6:lengthi1e4:pathl1:aee",
                                           "d6:lengthie4:pathl1:aee", tail)});
  shapes.push_back({"tracker tiers of le", Fill("d13:announce-listl", "le", "e" + info + "e")});
  shapes.push_back({"nodes of le", Fill("d" + info + "5:nodesl", "le", "ee")});
  shapes.push_back({"web seeds of 0:", Fill("d" + info + "8:url-listl", "0:", "ee")});
  {
    // Distinct three-byte trackers, none the same once trimmed and lower-cased.
    std::string allowed;
    for (int c = 0; c < 256; ++c) {
      if ((c < 'A' || c > 'Z') && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        allowed += static_cast<char>(c);
      }
    }
    const size_t base = allowed.size();
    std::string t = "d13:announce-listll";
    const std::string end = "ee" + info + "e";
    for (size_t i = 0; t.size() + 5 + end.size() < qv::kTorrentSizeLimit; ++i) {
      t += "3:";
      t += allowed[i % base];
      t += allowed[(i / base) % base];
      t += allowed[(i / base / base) % base];
    }
    t += end;
    shapes.push_back({"distinct trackers", std::move(t)});
  }
  return shapes;
}

size_t ReadWhole(const std::filesystem::path& path) {
  qv::TorrentFile t;
  if (!t.Load(U16(path))) return 0;
  qv::TorrentInfo info;
  t.ReadAll(info);
  return info.Files.size() + 1;
}

// The info-hash of a torrent that discovery would take (Load + ReadAll valid), else empty.
std::string InfoHashHex(const std::filesystem::path& path) {
  qv::TorrentFile t;
  qv::TorrentInfo info;
  if (!t.Load(U16(path)) || !t.ReadAll(info)) return {};
  return qv::HexUpper(info.InfoHash);
}

// A configuration whose ranges cover the torrent's content, so the conversion has files
// to mark complete, ranges to trim and states to write.
std::string MigrationConfig(const std::filesystem::path& path) {
  qv::TorrentFile t;
  qv::TorrentInfo info;
  t.Load(U16(path));
  t.ReadAll(info);
  qv::writers::BtConfig cfg;
  cfg.totalSize = info.TotalLength;
  cfg.verifiedRanges = {{0, info.TotalLength}};
  cfg.unverifiedRanges = {{0, info.TotalLength}};
  return qv::writers::WriteBtConfig(cfg);
}

size_t RunCall(const std::filesystem::path& task, const std::filesystem::path& configDir) {
  // As the exports run a job: inside the call's scope, which holds its text services.
  qv::platform::CallScope scope;
  qv::ImportJob job(U16(task), U16(configDir));
  return static_cast<size_t>(job.Run()) + 1;
}

template <typename F>
double MedianMs(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void RunAdversarial(const std::filesystem::path& dir) {
  const auto configDir = dir / "cfg";
  std::filesystem::create_directories(configDir);
  double worst = 0;
  const char* worstName = "";
  int n = 0;
  for (const Shape& shape : AdversarialShapes()) {
    const auto folder = dir / ("shape" + std::to_string(n++));
    const auto torrent = folder / "t.torrent";
    const auto task = folder / "a.bt.np";
    WriteFile(torrent, shape.bytes);
    WriteFile(task, "x");
    const double size = static_cast<double>(shape.bytes.size());
    const double found = static_cast<double>(PeakBytes([&] { return RunCall(task, configDir); }));
    const double whole = static_cast<double>(PeakBytes([&] { return ReadWhole(torrent); }));
    // The whole migration, for a torrent discovery takes: a configuration under its
    // info-hash lets the call convert, move the temporary file and write the context file.
    double migrated = 0;
    const std::string hash = InfoHashHex(torrent);
    if (!hash.empty()) {
      WriteFile(configDir / (hash + ".bt.cfg"), MigrationConfig(torrent));
      migrated = static_cast<double>(PeakBytes([&] { return RunCall(task, configDir); }));
    }
    const double call = std::max(found, migrated);
    std::printf(
        "adversarial %s: %.1f MB; peak of the call %.2f x the size (ending after discovery "
        "%.2f x, migrating %.2f x), of Load + ReadAll %.2f x\n",
        shape.name, size / 1e6, call / size, found / size, migrated / size, whole / size);
    if (call / size > worst) {
      worst = call / size;
      worstName = shape.name;
    }
    std::filesystem::remove_all(folder);
  }
  std::printf("ratio torrent_adversarial_peak_vs_size: %.3f\n", worst);
  std::printf("(worst shape: %s)\n", worstName);

  // The decoy: every entry is named a.bin; the right torrent waits in the parent folder.
  double worstDecoy = 0;
  for (const char* pieceLength : {"i6e", "i16384e"}) {
    const bool valid = std::string(pieceLength) != "i6e";
    const auto folder = dir / "decoy";
    const auto decoy = folder / "sub" / "decoy.torrent";
    const auto task = folder / "sub" / "a.bin.bt.np";
    WriteFile(decoy, Fill("d4:infod5:filesl", "d6:lengthi1e4:pathl5:a.binee",
                          std::string("e4:name1:d12:piece length") + pieceLength + "ee"));
    WriteFile(folder / "right.torrent",
              "d4:infod5:filesld6:lengthi9e4:pathl3:sub5:a.bineee4:name1:r12:piece "
              "lengthi16384eee");
    WriteFile(task, "x");
    const double call = MedianMs(5, [&] { return RunCall(task, configDir); });
    const double one = MedianMs(5, [&] { return ReadWhole(decoy); });
    std::printf("decoy (%s): call %.1f ms, one Load + ReadAll %.1f ms\n",
                valid ? "valid, taken" : "not valid, passed over", call, one);
    worstDecoy = std::max(worstDecoy, call / one);
    std::filesystem::remove_all(folder);
  }
  std::printf("ratio discovery_decoy_vs_one_read: %.3f\n", worstDecoy);
}
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qv-bench-torrent-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);

  auto& samples = Samples();
  samples.push_back(MakeSmall());
  samples.push_back(MakeMulti("medium", 5000, 1 << 20, 2, 5, 11));
  samples.push_back(MakeMulti("huge", 150000, qv::kTorrentSizeLimit - (64 << 10), 2, 4, 12));
  for (Sample& s : samples) {
    s.path = dir / (s.name + ".torrent");
    std::ofstream(s.path, std::ios::binary)
        .write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
    size_t ours = OursFromBuffer(s.bytes) / 2;
    std::printf("%s: %zu bytes, %zu files (we read %zu)", s.name.c_str(), s.bytes.size(), s.files,
                ours);
#ifdef QV_HAVE_LIBTORRENT
    std::printf(", libtorrent reads %zu", LibtorrentFromBuffer(s.bytes));
#endif
    std::printf("\n");
  }

  for (const Sample& s : samples) {
    const std::string* bytes = &s.bytes;
    const std::filesystem::path* path = &s.path;
    Register("torrent_" + s.name + "/ours", [bytes] { return OursFromBuffer(*bytes); });
    Register("torrent_" + s.name + "/ours_load_file", [path] { return OursFromFile(*path); });
#ifdef QV_HAVE_LIBTORRENT
    Register("torrent_" + s.name + "/libtorrent", [bytes] { return LibtorrentFromBuffer(*bytes); });
    Register("torrent_" + s.name + "/libtorrent_file",
             [path] { return LibtorrentFromFile(*path); });
    Register("torrent_" + s.name + "/floor", [bytes] { return Floor(*bytes); });
#endif
  }
  Capture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const Sample& s : samples) {
    const std::filesystem::path* path = &s.path;
    int64_t ours = PeakBytes([path] { return OursSummaryFromFile(*path); });
    int64_t oursTwoLists = PeakBytes([path] { return OursFromFile(*path); });
    PrintBreakdown(s);
    std::printf("peak memory %s: ours %.3f MB (%.3f MB with a second file list from ReadFiles)",
                s.name.c_str(), ours / 1e6, oursTwoLists / 1e6);
#ifdef QV_HAVE_LIBTORRENT
    int64_t theirs = PeakBytes([path] { return LibtorrentFromFile(*path); });
    std::printf(", libtorrent torrent_info %.3f MB", theirs / 1e6);
    if (s.name == "huge") {
      // The parsed torrent alone, before any summary or file list is built: the state
      // that compares with what torrent_info holds.
      int64_t loadOnly = PeakBytes([path] {
        qv::TorrentFile t;
        std::string u8 = path->string();
        return static_cast<size_t>(t.Load(std::u16string(u8.begin(), u8.end())));
      });
      std::printf("\nratio torrent_huge_load_peak_memory_vs_libtorrent: %.3f",
                  static_cast<double>(loadOnly) / theirs);
      std::printf("\nratio torrent_huge_peak_memory_vs_libtorrent: %.3f",
                  static_cast<double>(ours) / theirs);
    }
#endif
    std::printf("\n");
  }
#ifdef QV_HAVE_LIBTORRENT
  for (const char* name : {"huge", "medium"}) {
    std::string base = std::string("torrent_") + name;
    double ours = reporter.times[base + "/ours"];
    double lib = reporter.times[base + "/libtorrent"];
    double floor = reporter.times[base + "/floor"];
    if (ours > 0 && lib > 0 && floor > 0) {
      std::printf("ratio torrent_%s_vs_libtorrent: %.3f\n", name, ours / lib);
      std::printf("ratio torrent_%s_vs_floor: %.3f\n", name, ours / floor);
    }
  }
#else
  std::printf("libtorrent not found: no comparison\n");
#endif
  std::filesystem::remove_all(dir);
  // A folder of its own: discovery walks up from the task's folder, and must meet no
  // other sample on the way.
  const auto adversarial = std::filesystem::temp_directory_path() /
                           ("qv-bench-adversarial-" + std::to_string(std::random_device{}()));
  RunAdversarial(adversarial);
  std::filesystem::remove_all(adversarial);
  benchmark::Shutdown();
  return 0;
}
