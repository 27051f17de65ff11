/*
 * Checks one migrated download by comparing what its context claims with what lies on disk.
 * CheckDownload locates and loads the context, then passes it by task type to the single-file
 * check or the torrent check. Both fill one DownloadCheck: they work out the end of the claimed
 * data in each file, record files that are absent, irregular or too short, and only then hash
 * content through DigestBlocks. A finding in the problems list makes the download unsound, while a
 * note does not. When an early step fails, the function returns with what was recorded so far, so
 * later fields keep their defaults.
 */
#include "verify_checks.h"

#include <algorithm>
#include <memory>
#include <set>

#include "api/import_job.h"
#include "api/task_files.h"
#include "base/download_names.h"
#include "cli.h"
#include "context/property_catalogue.h"
#include "context/property_value.h"
#include "crypto/md4.h"
#include "model/download_context.h"
#include "text/text.h"
#include "torrent/torrent_file.h"
#include "verify_hashing.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

using qv::PropertyValue;

// Null stands for an absent property, so callers can pass the result straight to U64 or test it
// before use. The pointer belongs to the map and is valid only as long as the context is.
const PropertyValue* Find(const qv::PropertyMap& m, uint16_t number) {
  auto it = m.find(qv::KeyOf(number));
  return it == m.end() ? nullptr : it->second.get();
}

const PropertyValue* Common(const qv::DownloadContext& c, qv::CommonProperty::Number number) {
  return Find(c.Image.Maps[qv::kSectionCommon], number);
}

// A property of the section of the download's kind (EmuleProperty, BtProperty).
const PropertyValue* OfKind(const qv::DownloadContext& c, uint16_t number) {
  return Find(c.Image.Maps[qv::kSectionOfKind], number);
}

// An absent value reads as 0, the same as a stored 0. Callers that must tell the two apart test
// the pointer themselves, as ClaimedSpans does for the length.
uint64_t U64(const PropertyValue* v) {
  return v ? static_cast<uint64_t>(v->GetInt()) : 0;
}

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  // The loop variable is unsigned so that bytes from 0x80 up give shifts of 8 to 15; a signed char
  // could index before the digit table. Byte 0xAF becomes "af".
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Half-open: begin is included, end is not.
struct Span {
  uint64_t begin = 0, end = 0;
};

// The received ranges of the context (ReceivedRanges), merged into disjoint
// spans in offset order; ends that would pass the largest offset stop there.
std::vector<Span> ClaimedSpans(const qv::DownloadContext& c) {
  std::vector<Span> spans;
  if (const PropertyValue* list = Common(c, qv::CommonProperty::kReceivedRanges)) {
    for (uint32_t i = 0; const PropertyValue* item = list->GetAt(i); ++i) {
      const uint64_t off = U64(item->GetAt(0)), len = U64(item->GetAt(1));
      // A range without a length, or with length 0, claims nothing and is dropped here, so each
      // span that goes on has end > begin unless its offset is already the largest one.
      if (!item->GetAt(1) || len == 0) continue;
      spans.push_back({off, len > UINT64_MAX - off ? UINT64_MAX : off + len});
    }
  }
  // The merge below compares each span only with the last merged one, which is enough only when
  // the spans come in order of their begin.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    // Spans that merely touch are joined too, which lets CheckSingle judge full coverage from the
    // first span alone. Ranges (0, 100), (50, 100) and (300, 10) become [0, 150) and [300, 310).
    // The max keeps a span nested in an earlier one from shortening it.
    if (!merged.empty() && s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// The state starts as kMissing and stays so when neither name exists. The legacy name is looked up
// only when nothing is found at the current one, and an empty legacy path skips that lookup.
FileCheck Look(std::string name, const std::u16string& path, const std::u16string& legacyPath) {
  FileCheck f;
  f.name = std::move(name);
  f.path = PathFromU16(path);
  std::error_code ec;
  // status follows links: what counts is what a read would reach. Special files are
  // never opened (a FIFO would block the read).
  const fs::file_status st = fs::status(f.path, ec);
  if (fs::is_regular_file(st)) {
    const uintmax_t size = fs::file_size(f.path, ec);
    // If the size cannot be read, the file counts as not regular with size 0, so no later step
    // relies on an unknown size.
    f.state = ec ? FileCheck::State::kNotRegular : FileCheck::State::kPresent;
    f.size = ec ? 0 : static_cast<uint64_t>(size);
  } else if (fs::exists(st)) {
    f.state = FileCheck::State::kNotRegular;
  } else if (!legacyPath.empty() && fs::exists(PathFromU16(legacyPath), ec)) {
    f.state = FileCheck::State::kLegacyNameOnly;
  }
  return f;
}

std::string Describe(const FileCheck& f) {
  const std::string claim = "claims data up to byte " + std::to_string(f.claimedEnd);
  switch (f.state) {
    case FileCheck::State::kPresent:
      return f.name + ": " + std::to_string(f.size) + " bytes on disk, " + claim;
    case FileCheck::State::kMissing:
      return f.name + ": missing, " + claim;
    case FileCheck::State::kLegacyNameOnly:
      return f.name + ": only under its legacy name (not migrated), " + claim;
    case FileCheck::State::kNotRegular:
      return f.name + ": not a regular file, " + claim;
    case FileCheck::State::kOutside:
      return f.name + ": its path leads outside the torrent's folder, " + claim;
    case FileCheck::State::kPad:
      return f.name + ": a pad file (zeros, never on disk)";
  }
  return f.name;
}

// Expects a file for which Problem() holds. Whatever is neither short nor irregular falls through
// to "missing-file", which therefore also covers files found only under the legacy name and files
// outside the torrent's folder; the message from Describe tells them apart.
const char* ProblemKind(const FileCheck& f) {
  if (f.Short()) return "short-file";
  // A FIFO, a folder or a device where the data should be is there, not missing.
  if (f.state == FileCheck::State::kNotRegular) return "not-a-file";
  return "missing-file";
}

void AddFileProblems(DownloadCheck& r) {
  for (const FileCheck& f : r.files) {
    // Problem() needs a claim above byte 0, so an absent file in which nothing is claimed is not
    // reported.
    if (f.Problem()) r.problems.push_back({ProblemKind(f), Describe(f)});
  }
}

// A component "." or ".." (or an empty one at the start) would take the path out of
// the torrent's folder; the commit never moves such files, and they are not read.
bool Escapes(const std::u16string& rel) {
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    // The end of the string counts as a separator, so the last component is tested as well. Both
    // slash kinds split on every platform: "a/../b" and "a\..\b" both escape, "/a" does through
    // its empty first component, and "a//b" does not.
    const bool sep = i == rel.size() || rel[i] == u'/' || rel[i] == u'\\';
    if (!sep) continue;
    const std::u16string_view part = std::u16string_view(rel).substr(start, i - start);
    if (part == u"." || part == u".." || (part.empty() && start == 0)) return true;
    start = i + 1;
  }
  return false;
}

DigestSettings Digesting(const CheckSettings& s) {
  DigestSettings d;
  d.jobs = s.jobs;
  d.progress = s.progress;
  d.onRead = s.onRead;
  return d;
}

std::string Slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// HTTP/FTP and eMule: one temporary file holding the content from its start.
void CheckSingle(const qv::ImportJob& job, bool emule, const CheckSettings& settings,
                 DownloadCheck& r) {
  const qv::DownloadContext& c = *job.context;
  const uint64_t total = U64(Common(c, qv::CommonProperty::kTotalSize));
  const std::vector<Span> spans = ClaimedSpans(c);
  uint64_t claimedEnd = 0;
  for (const Span& s : spans) {
    // A range that runs to the end of everything claims the file to its end; without a
    // known size that end is unknown and nothing is required of it.
    uint64_t end = total > 0 ? std::min(s.end, total) : s.end;
    // Only a span with an unknown end reaches this test as UINT64_MAX when the total is unknown;
    // skipping it keeps the file from being called short of an impossible size.
    if (end != UINT64_MAX) claimedEnd = std::max(claimedEnd, end);
  }
  // The temporary file's own name is the fallback; the first field of the first file list entry
  // replaces it when there is one.
  std::string name = qv::Utf16ToUtf8(job.taskFiles.TaskFileName());
  if (const PropertyValue* list = Common(c, qv::CommonProperty::kFileList);
      list && list->GetAt(0) && list->GetAt(0)->GetAt(0)) {
    name = list->GetAt(0)->GetAt(0)->GetString();
  }
  const std::u16string legacy = qv::Dotted(
      job.taskFiles.BaseName(), qv::SuffixesOf(emule ? qv::kKindEmule : qv::kKindHttp).legacyTemp);
  FileCheck f = Look(name, job.taskPath, legacy);
  f.claimedEnd = claimedEnd;
  r.files.push_back(f);
  // This comes before the ed2k step, so a file that is missing or short is already reported when
  // that step gives up without a word.
  AddFileProblems(r);
  if (!emule) return;

  // How far the data runs from byte 0 without a gap. The spans are disjoint and do not touch, so
  // the first one alone decides: anything after a gap cannot help cover the whole file.
  const uint64_t reach = spans.empty() || spans.front().begin != 0 ? 0 : spans.front().end;
  if (total == 0 || reach < total) {
    // The migration keeps only whole 4 KiB blocks of each range, so a finished file whose
    // size is no multiple of 4 KiB keeps a claim that stops short of its end.
    if (total % 4096 != 0 && total > 4096 && reach >= (total & ~uint64_t{4095})) {
      r.notes.push_back("claims all but the last " + std::to_string(total % 4096) +
                        " bytes; the ed2k hash covers the whole file and was not checked");
    }
    return;
  }
  const PropertyValue* hashValue = OfKind(c, qv::EmuleProperty::kFileHash);
  const std::string stored = hashValue ? hashValue->GetString() : std::string();
  // The stored hash is raw bytes, not hex; MD4 gives 16 of them. Any other length cannot be
  // compared, which is a note and not a problem.
  if (stored.size() != 16) {
    r.notes.push_back("claims the whole file but stores no 16-byte file hash; ed2k not checked");
    return;
  }
  r.ed2kStored = Hex(stored);
  if (f.state != FileCheck::State::kPresent || f.size < total) return;  // reported above

  std::vector<DataFile> files = {{f.path, 0, total, true, f.size}};
  std::vector<Block> chunks;
  for (uint64_t i = 0; i < qv::Ed2kChunkCount(total); ++i) {
    // Clamping the start as well as the end keeps the subtraction from wrapping: a chunk that
    // would start at or past the total becomes an empty block at the total.
    const uint64_t from = std::min(i * qv::kEd2kChunkSize, total);
    chunks.push_back({from, std::min(from + qv::kEd2kChunkSize, total) - from});
  }
  // Announced before any reading starts, so that the caller knows the amount of work ahead.
  if (settings.onPlan) settings.onPlan(total);
  const std::vector<BlockDigest> digests =
      DigestBlocks(files, chunks, DigestKind::kMd4, Digesting(settings), r.bytesRead);
  std::vector<qv::Md4::Digest> parts;
  for (const BlockDigest& d : digests) {
    // One unread chunk makes the whole hash meaningless, so the check stops here and ed2kChecked
    // stays false.
    if (!d.complete) {
      r.problems.push_back({"short-file", f.name + ": could not be read whole"});
      return;
    }
    qv::Md4::Digest m;
    // The digest buffer is shared with SHA-1, which fills 20 bytes; MD4 uses the first 16.
    std::copy(d.digest.begin(), d.digest.begin() + 16, m.begin());
    parts.push_back(m);
  }
  const qv::Md4::Digest h = qv::Ed2kFromChunkDigests(parts);
  r.ed2kComputed = Hex(std::string(h.begin(), h.end()));
  r.ed2kChecked = true;
  // Both sides come from Hex, so they have the same letter case and compare as text.
  if (r.ed2kComputed != r.ed2kStored) {
    r.problems.push_back({"hash-mismatch", f.name + ": ed2k hash " + r.ed2kComputed +
                                               " of the data, the context stores " + r.ed2kStored});
  }
}

void CheckBt(const qv::ImportJob& job, const CheckSettings& settings, DownloadCheck& r) {
  const qv::DownloadContext& c = *job.context;
  qv::TorrentInfo loaded;
  const qv::TorrentInfo* info = nullptr;
  // The parse left by Locate is reused only if it belongs to the torrent finally chosen. Otherwise
  // the file is read into loaded, which is declared at function level because info points into it
  // to the end.
  if (job.parsedTorrent && job.parsedTorrent->path == job.torrentPath) {
    info = &job.parsedTorrent->info;
  } else {
    qv::TorrentFile t;
    if (!t.Load(job.torrentPath) || !t.ReadAll(loaded)) {
      r.problems.push_back({"torrent", "the .torrent cannot be read"});
      return;
    }
    info = &loaded;
  }
  const std::vector<qv::TorrentFileEntry>& entries = info->Files;

  // The context must describe this torrent's files.
  const PropertyValue* fileList = Common(c, qv::CommonProperty::kFileList);
  bool listMatches = fileList != nullptr;
  // Runs one step past the last entry on purpose: with two files, items 0 and 1 must have the
  // right lengths and item 2 must be absent, so a longer list is a mismatch too. Names are not
  // compared.
  for (size_t i = 0; listMatches && i <= entries.size(); ++i) {
    const PropertyValue* item = fileList->GetAt(static_cast<uint32_t>(i));
    if (i == entries.size()) {
      listMatches = item == nullptr;
    } else {
      listMatches = item && U64(item->GetAt(1)) == entries[i].Length;
    }
  }
  // The checks go on after a mismatch, since everything below takes its layout from the torrent
  // and not from this list.
  if (!listMatches) {
    r.problems.push_back({"context", "its file list does not match the torrent's"});
  }

  // Where each file lies in the content; lengths that do not add up leave nothing to
  // read in the right place.
  uint64_t sum = 0;
  for (const qv::TorrentFileEntry& e : entries) {
    // Besides catching overflow, this proves that the files follow each other without gaps. The
    // binary searches below need that, since they rely on file ends that never decrease.
    if (e.Offset != sum || e.Length > UINT64_MAX - sum) {
      r.problems.push_back({"torrent", "its file lengths do not add up"});
      return;
    }
    sum += e.Length;
  }

  // The folder keeps its trailing separator so that a relative path can be appended directly.
  const size_t sep = qv::LastSeparator(job.torrentPath);
  const std::u16string tdir =
      sep == std::u16string::npos ? std::u16string() : job.torrentPath.substr(0, sep + 1);
  std::vector<DataFile> data;
  // Each entry adds exactly one element to both data and r.files, pad and outside files included.
  // Later code uses one index for both lists and for the done files, so no entry may be skipped.
  for (const qv::TorrentFileEntry& e : entries) {
    const std::u16string rel = qv::Utf8ToUtf16(e.DirPath) + qv::Utf8ToUtf16(e.FileName);
    FileCheck f;
    if (e.Pad) {
      f.name = Slashed(e.Path());
      f.state = FileCheck::State::kPad;
    } else if (Escapes(rel) || rel.empty()) {
      f.name = Slashed(e.Path());
      f.state = FileCheck::State::kOutside;
    } else {
      f = Look(Slashed(e.Path()), qv::BtTempName(tdir + rel, qv::TempForm::kCurrent),
               qv::BtTempName(tdir + rel, qv::TempForm::kLegacy));
    }
    // Takes the path, state and size from f before f is moved away below. A file that is not
    // present is marked unreadable, so pieces touching it come back incomplete; a pad file is
    // hashed as zeros instead.
    DataFile d{f.path, e.Offset, e.Length, f.state == FileCheck::State::kPresent, f.size};
    d.zeros = e.Pad;
    data.push_back(std::move(d));
    r.files.push_back(std::move(f));
  }

  // Bytes claimed in each file: the received ranges, and the whole of every done file.
  for (const Span& s : ClaimedSpans(c)) {
    const uint64_t end = std::min(s.end, sum);
    auto it =
        std::upper_bound(data.begin(), data.end(), s.begin,
                         [](uint64_t v, const DataFile& d) { return v < d.offset + d.length; });
    // Starts at the first file ending after the span's begin. With files [0, 100) and [100, 250),
    // the span [50, 120) gives a claimed end of 100 in the first and 20 in the second.
    for (; it != data.end() && it->offset < end; ++it) {
      FileCheck& f = r.files[static_cast<size_t>(it - data.begin())];
      f.claimedEnd = std::max(f.claimedEnd, std::min(end, it->offset + it->length) - it->offset);
    }
  }
  if (const PropertyValue* doneFiles = OfKind(c, qv::BtProperty::kDoneFiles)) {
    for (uint32_t i = 0; const PropertyValue* v = doneFiles->GetAt(i); ++i) {
      const uint64_t index = U64(v);
      // Indices past the file list are ignored. A done file claims its full length even where the
      // received ranges cover less.
      if (index < r.files.size()) {
        r.files[index].claimedEnd = std::max(r.files[index].claimedEnd, data[index].length);
      }
    }
  }
  AddFileProblems(r);

  const uint64_t pieceLength = info->PieceLength;
  // The piece hashes are one string of 20-byte SHA-1 digests, so a partial one at the end is not
  // counted.
  r.pieceCount = info->Pieces.size() / 20;
  // A set drops duplicates and yields ascending order; the runs below and the order of pieces
  // handed to the hashing both build on that.
  std::set<uint64_t> claimed;
  if (const PropertyValue* done = OfKind(c, qv::BtProperty::kDonePieces)) {
    for (uint32_t i = 0; const PropertyValue* v = done->GetAt(i); ++i) claimed.insert(U64(v));
  }
  r.claimedPieces = claimed.size();
  for (uint64_t i : claimed) {
    // Done pieces 0, 1, 2 and 5 become the runs (0, 2) and (5, 5).
    if (!r.claimedRuns.empty() && r.claimedRuns.back().second + 1 == i) {
      r.claimedRuns.back().second = i;
    } else {
      r.claimedRuns.push_back({i, i});
    }
  }
  if (!claimed.empty() && *claimed.rbegin() >= r.pieceCount) {
    r.problems.push_back({"context", "lists done pieces up to " +
                                         std::to_string(*claimed.rbegin()) + ", the torrent has " +
                                         std::to_string(r.pieceCount)});
  }
  // Must come before addPiece, which divides by the piece length.
  if (pieceLength == 0) {
    if (!claimed.empty()) r.notes.push_back("the torrent has no piece length; pieces not checked");
    return;
  }

  // The pieces to read, each lying wholly inside the content.
  std::vector<uint64_t> indices;
  std::vector<Block> blocks;
  // Keeps indices and blocks parallel. With 1000 bytes of content and a piece length of 400,
  // pieces 0, 1 and 2 get 400, 400 and 200 bytes, and piece 3 is left out because 999 / 400 is 2.
  // The bound is tested before the multiplication, so the start stays inside the content.
  auto addPiece = [&](uint64_t i) {
    if (i >= r.pieceCount || i > (sum - 1) / pieceLength) return;
    const uint64_t start = i * pieceLength;
    indices.push_back(i);
    blocks.push_back({start, std::min(pieceLength, sum - start)});
  };
  // Unclaimed pieces can be found good only if they are read, so this option costs a read of the
  // whole content.
  if (settings.all) {
    for (uint64_t i = 0; i < r.pieceCount; ++i) addPiece(i);
  } else {
    for (uint64_t i : claimed) addPiece(i);
  }
  if (settings.onPlan) {
    uint64_t planned = 0;
    for (const Block& b : blocks) planned += b.length;
    settings.onPlan(planned);
  }
  const std::vector<BlockDigest> digests =
      DigestBlocks(data, blocks, DigestKind::kSha1, Digesting(settings), r.bytesRead);

  std::vector<bool> good(indices.size());
  for (size_t k = 0; k < indices.size(); ++k) {
    // A piece that could not be read whole is not good, and its digest is not compared. The offset
    // into the hash string stays in range because addPiece admits only indices below pieceCount.
    good[k] =
        digests[k].complete &&
        info->Pieces.compare(indices[k] * 20, 20,
                             reinterpret_cast<const char*>(digests[k].digest.data()), 20) == 0;
  }
  r.checkedPieces = indices.size();

  // Pieces come in ascending order, so the files of a run only grow at its end: each
  // run remembers the last file it named, and each piece finds its first file by search.
  auto addRun = [&](std::vector<PieceRun>& runs, std::vector<size_t>& last, uint64_t i,
                    const Block& b) {
    // The list last runs parallel to runs. SIZE_MAX marks a run that has named no file yet, so a
    // new run starts its list afresh even in a file that the previous run named.
    if (!runs.empty() && runs.back().last + 1 == i) {
      runs.back().last = i;
    } else {
      runs.push_back({i, i, {}});
      last.push_back(SIZE_MAX);
    }
    auto it =
        std::upper_bound(data.begin(), data.end(), b.offset,
                         [](uint64_t v, const DataFile& d) { return v < d.offset + d.length; });
    for (; it != data.end() && it->offset < b.offset + b.length; ++it) {
      const size_t f = static_cast<size_t>(it - data.begin());
      // Skips empty files, which hold no byte of the piece, and files this run has already named.
      if (it->length == 0 || (last.back() != SIZE_MAX && f <= last.back())) continue;
      runs.back().files.push_back(r.files[f].name);
      last.back() = f;
    }
  };
  std::vector<size_t> lastBad, lastPresent;
  // Claimed pieces that lie beyond the content can never be right.
  std::set<uint64_t> unchecked = claimed;
  for (size_t k = 0; k < indices.size(); ++k) {
    unchecked.erase(indices[k]);
    const bool isClaimed = claimed.count(indices[k]) > 0;
    if (isClaimed && !good[k]) addRun(r.bad, lastBad, indices[k], blocks[k]);
    if (!isClaimed && good[k]) addRun(r.unclaimedPresent, lastPresent, indices[k], blocks[k]);
    if (isClaimed && !good[k]) ++r.badPieces;
  }
  for (uint64_t i : unchecked) {
    // Pieces past the torrent's piece count were already reported as a context problem, so they
    // are not counted as bad as well. The others become runs of one piece with no files, as no
    // file holds their bytes.
    if (i < r.pieceCount) {
      ++r.badPieces;
      r.bad.push_back({i, i, {}});
    }
  }
  std::sort(r.bad.begin(), r.bad.end(),
            [](const PieceRun& a, const PieceRun& b) { return a.first < b.first; });
  if (r.badPieces > 0) {
    r.problems.push_back({"bad-pieces", std::to_string(r.badPieces) + " of " +
                                            std::to_string(r.claimedPieces) +
                                            " claimed pieces do not match the torrent"});
  }
}

}  // namespace

DownloadCheck CheckDownload(const fs::path& tempFile, const std::u16string& configDir,
                            const CheckSettings& settings) {
  DownloadCheck r;
  r.path = tempFile;
  // The kind its name gives, until the context says.
  r.type = qv::TaskFiles{PathU16(tempFile), {}}.CurrentKind();
  // Locate must run before Load: it settles which torrent and which context file belong to the
  // temporary file.
  qv::ImportJob job(PathU16(tempFile), configDir);
  job.torrents = settings.torrents;
  const qv::ImportResult located = job.Locate();
  if (located == qv::kTorrentNotFound) {
    r.problems.push_back({"torrent", "no .torrent in its folder or above lists its file"});
    return r;
  }
  // For a torrent the report names the .torrent instead of the temporary file that led to it.
  if (!job.torrentPath.empty()) r.path = r.torrentPath = PathFromU16(job.torrentPath);
  if (located != qv::kOk) {
    std::u16string expected = job.taskFiles.ConfigPathFor();
    // With a parsed torrent, the expected context name is built from its info hash in upper-case
    // hex; otherwise the job's own guess is shown.
    if (job.parsedTorrent) {
      std::string hex = Hex(job.parsedTorrent->info.InfoHash);
      std::transform(hex.begin(), hex.end(), hex.begin(), [](char ch) {
        return ch >= 'a' && ch <= 'f' ? static_cast<char>(ch - 32) : ch;
      });
      expected = qv::Dotted(job.configDir + ToU16(hex), qv::SuffixesOf(qv::kKindBt).currentConfig);
    }
    std::string message = "no context file " + ToU8(expected);
    if (job.parsedTorrent && configDir.empty()) message += " (--config-dir names their folder)";
    r.problems.push_back({"context", message});
    return r;
  }
  r.contextPath = PathFromU16(job.taskFiles.cfgPath);
  std::error_code ec;
  // Tested before Load, so that a folder or a special file in its place is reported without being
  // opened.
  if (!fs::is_regular_file(r.contextPath, ec)) {
    r.problems.push_back({"context", "the context file is not a regular file"});
    return r;
  }
  if (job.Load() != qv::kOk || !job.context) {
    std::string message =
        "the context file cannot be read (" + std::string(ResultName(qv::kLoadFailed)) + ")";
    if (!job.failure.ok()) message += ": " + FailureText(job.failure);
    r.problems.push_back({"context", message});
    return r;
  }
  // From here the context's own type decides, replacing the one guessed from the name.
  r.type = job.context->GetTaskType();
  switch (r.type) {
    case qv::kKindHttp:
    case qv::kKindEmule:
      CheckSingle(job, r.type == qv::kKindEmule, settings, r);
      break;
    case qv::kKindBt:
      CheckBt(job, settings, r);
      break;
    default:
      r.problems.push_back({"context", "unknown task type " + std::to_string(r.type)});
  }
  return r;
}

}  // namespace qvtool
