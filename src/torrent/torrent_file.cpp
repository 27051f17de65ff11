#include "torrent/torrent_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "crypto/sha1.h"
#include "platform/files.h"
#include "platform/worker.h"
#include "text/text.h"
#include "torrent/bencode.h"

namespace qv {

struct TorrentFile::Impl {
  // The whole file; the tree's strings are views into it, so it lives as long as the tree.
  // Shared with the piece hashes of the summaries read from it: a new file gets a new
  // buffer, never the one they point into.
  std::shared_ptr<std::vector<uint8_t>> data = std::make_shared<std::vector<uint8_t>>();
  BencodeTree tree;
  // The values of the keys read, each picked up in one walk over its dictionary (the
  // last of a repeated key, as a dictionary keeps it); null when absent.
  std::array<BNode, 6> root{};
  std::array<BNode, 9> info{};
  int32_t codePage = -1;
  // Why the last load failed (ok after one that succeeded); Clear leaves it for the
  // caller to read.
  LoadStatus failure;
  int32_t infoStart = 0;
  int32_t infoEnd = 0;
  // InfoBytes is materialised only when asked for: the reader itself hashes the span in
  // place, which saves a copy of nearly the whole file.
  mutable std::string infoBytes;
  mutable bool infoBytesReady = false;
  // The info-hash worked out ahead (StartInfoHash). The task reads only the info span of
  // data and writes infoHash and hashDone; this thread reads those only after Join.
  platform::Worker hasher;
  std::atomic<bool> stopHashing{false};
  // Where the task is to stop: the info dictionary's end, or kUnknownEnd while a load
  // that started the task before its parse has not found it yet.
  static constexpr size_t kUnknownEnd = SIZE_MAX;
  std::atomic<size_t> hashEnd{kUnknownEnd};
  bool hashStarted = false;  // for the torrent now loaded
  size_t hashStart = 0;
  // The states the task passed through, each with the offset it had hashed up to, in
  // ascending order. The digest of any end at or past the first is the last state at or
  // before it plus the few bytes up to it, so a task that went past the end before it
  // was told where that is still serves.
  std::vector<std::pair<size_t, Sha1>> hashStates;

  ~Impl() { StopHashing(); }
  // Starts the task at offset start of data, to run up to end (or, while that is
  // kUnknownEnd, on towards the end of data).
  void StartHashAt(size_t start, size_t end);
  // StartInfoHash's rule: from the parsed info dictionary, once, when it is large enough.
  bool StartAtInfo(size_t minBytes);
  // Stops the task between two chunks and waits for it: afterwards nothing reads data.
  void StopHashing();
  // The digest from the task's states when it started where the info dictionary does,
  // else the span hashed here.
  Sha1::Digest InfoHash();
  // Parse, with the info-hash started first when data holds at least minBytes and the
  // root dictionary's "info" value is found by stepping over the entries before it.
  bool ParseHashingAhead(size_t minBytes);

  bool HasInfo() const { return static_cast<bool>(root[0]); }
  std::string_view InfoSpan() const {
    if (!HasInfo()) return {};
    return {reinterpret_cast<const char*>(data->data()) + infoStart,
            static_cast<size_t>(infoEnd - infoStart)};
  }
  void Reset();
  // Reset but for the task, which reads only data.
  void ResetParse();
  // An empty buffer of its own for the next file.
  std::vector<uint8_t>& FreshData() {
    data = std::make_shared<std::vector<uint8_t>>();
    return *data;
  }
  bool Parse();
  void AppendName(std::string& out, std::string_view bytes, int32_t hint,
                  const NamesDetectedAhead* ahead = nullptr) const;
  template <typename Visit>
  bool WalkFiles(Visit&& visit) const;
  // Detects ahead the components of the file list that AppendName will detect.
  void DetectNamesAhead(NamesDetectedAhead& ahead);
};

namespace {

constexpr char kDirSeparator = static_cast<char>(platform::kSeparator);

// 0: printable ASCII kept as is; 1: printable ASCII a file name cannot hold; 2: anything
// else (control bytes, bytes of other encodings), which goes through full conversion.
constexpr std::array<uint8_t, 256> kNameClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 0x20 && c <= 0x7E) ? 0 : 2;
  for (char c : std::string_view(":?\\/*<>|\"")) t[static_cast<uint8_t>(c)] = 1;
  return t;
}();

// True when AppendName would append the bytes unchanged under every hint.
bool IsPlainName(std::string_view bytes) {
  uint8_t worst = 0;
  for (char c : bytes) worst |= kNameClass[static_cast<uint8_t>(c)];
  return worst == 0;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == '\t' || c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void AddTracker(std::set<std::string>& trackers, std::string_view url) {
  std::string t(Trim(url));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  trackers.insert(std::move(t));
}

// The value when it is a byte string of exactly 16 bytes, else empty.
FileHash16 Hash16(BNode value) {
  return value.Is(ValueKind::kString) ? FileHash16(value.Bytes()) : FileHash16();
}

// Picks up the values of the given keys in one walk over a dictionary. Lookups are few
// and fixed per dictionary, so one walk serves them all; a repeated key keeps its last
// value, as the dictionary does.
template <size_t N>
void PickKeys(BNode dict, const std::array<std::string_view, N>& names, std::array<BNode, N>& out) {
  out = {};
  dict.ForEachEntry([&](std::string_view key, BNode value) {
    for (size_t k = 0; k < N; ++k) {
      // Keys are short: a byte loop beats a memcmp call.
      const std::string_view name = names[k];
      if (key.size() != name.size()) continue;
      size_t i = 0;
      while (i < key.size() && key[i] == name[i]) ++i;
      if (i == key.size()) {
        out[k] = value;
        break;
      }
    }
  });
}

enum RootKey { kInfo, kEncoding, kAnnounce, kAnnounceList, kNodes, kUrlList };
constexpr std::array<std::string_view, 6> kRootKeys = {"info",          "encoding", "announce",
                                                       "announce-list", "nodes",    "url-list"};
enum InfoKey { kNameUtf8, kName, kPieceLength, kPieces, kPrivate, kLength, kFiles, kMd5, kEd2k };
constexpr std::array<std::string_view, 9> kInfoKeys = {
    "name.utf-8", "name", "piece length", "pieces", "private", "length", "files", "md5sum", "ed2k"};
enum FileKey { kFileEd2k, kFileLength, kFileMd5, kFilePath, kFilePathUtf8, kFileAttr };

// The keys of a file dictionary: every file has one, so its keys are told apart by
// length first and compared with the literals.
[[gnu::always_inline]] inline void PickFileKeys(BNode dict, std::array<BNode, 6>& out) {
  out = {};
  dict.ForEachEntry([&](std::string_view key, BNode value) {
    switch (key.size()) {
      case 4:
        if (key == "ed2k") {
          out[kFileEd2k] = value;
        } else if (key == "path") {
          out[kFilePath] = value;
        } else if (key == "attr") {
          out[kFileAttr] = value;
        }
        break;
      case 6:
        if (key == "length") {
          out[kFileLength] = value;
        } else if (key == "md5sum") {
          out[kFileMd5] = value;
        }
        break;
      case 10:
        if (key == "path.utf-8") out[kFilePathUtf8] = value;
        break;
      default:
        break;
    }
  });
}

// True when both path lists name the same folder: as many components, the folder ones
// byte for byte equal, read under the same hint. Both lists hold only byte strings.
bool SameFolder(BNode before, uint32_t beforeCount, int32_t beforeHint, BNode now, uint32_t count,
                int32_t hint) {
  if (!before || beforeHint != hint || beforeCount != count) return false;
  auto a = before.begin();
  auto b = now.begin();
  for (uint32_t i = 0; i + 1 < count; ++i, ++a, ++b) {
    if ((*a).Bytes() != (*b).Bytes()) return false;
  }
  return true;
}

// How many leading folder components (all but the last component) two paths share, byte
// for byte under the same hint.
uint32_t SharedFolders(BNode before, uint32_t beforeCount, int32_t beforeHint, BNode now,
                       uint32_t count, int32_t hint) {
  if (!before || beforeHint != hint) return 0;
  uint32_t shared = 0;
  auto a = before.begin();
  auto b = now.begin();
  while (shared + 1 < beforeCount && shared + 1 < count && (*a).Bytes() == (*b).Bytes()) {
    ++shared;
    ++a;
    ++b;
  }
  return shared;
}

// The last element of a non-empty container.
BNode LastChild(BNode container) {
  BNode last;
  for (BNode child : container) last = child;
  return last;
}

// One element of the file list as ReadFiles reads it.
struct FileItem {
  uint32_t index = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool single = false;  // the single-file form: the name is the torrent's
  bool isFile = false;  // false for an element that is no dictionary: index and offset only
  BNode path;           // a non-empty list of byte strings
  uint32_t components = 0;
  BNode name;  // the last component
  int32_t hint = 0;
  BNode md5;
  BNode ed2k;
  BNode attr;
};

}  // namespace

void TorrentFile::Impl::StartHashAt(size_t start, size_t end) {
  // Chunks small enough that a stop is seen soon, large enough that the flag costs
  // nothing beside the hashing.
  static constexpr size_t kChunk = size_t{256} << 10;
  const size_t limit = data->size();
  stopHashing.store(false, std::memory_order_relaxed);
  hashEnd.store(end, std::memory_order_relaxed);
  hashStart = start;
  hashStates.clear();
  // Room for every state the task can keep, so that it never allocates.
  hashStates.reserve((std::min(end, limit) - start) / kChunk + 2);
  hashStarted = true;
  const uint8_t* bytes = data->data();
  hasher.Start([this, bytes, start, limit] {
    Sha1 sha;
    size_t at = start;
    hashStates.emplace_back(at, sha);
    for (;;) {
      if (stopHashing.load(std::memory_order_relaxed)) return;
      const size_t stop = std::min(hashEnd.load(std::memory_order_acquire), limit);
      if (at >= stop) return;
      const size_t n = std::min(kChunk, stop - at);
      sha.Update(bytes + at, n);
      at += n;
      hashStates.emplace_back(at, sha);
    }
  });
}

void TorrentFile::Impl::StopHashing() {
  if (!hashStarted) return;
  stopHashing.store(true, std::memory_order_relaxed);
  hasher.Join();
  hashStarted = false;
  hashStates.clear();
}

Sha1::Digest TorrentFile::Impl::InfoHash() {
  const std::string_view span = InfoSpan();
  if (hashStarted && HasInfo() && hashStart == static_cast<size_t>(infoStart)) {
    hasher.Join();
    const auto end = static_cast<size_t>(infoEnd);
    auto last = std::upper_bound(
        hashStates.begin(), hashStates.end(), end,
        [](size_t offset, const std::pair<size_t, Sha1>& state) { return offset < state.first; });
    if (last != hashStates.begin()) {
      --last;
      Sha1 sha = last->second;
      sha.Update(data->data() + last->first, end - last->first);
      return sha.Final();
    }
  }
  return Sha1::Of(span.data(), span.size());
}

bool TorrentFile::Impl::ParseHashingAhead(size_t minBytes) {
  const size_t guess = data->size() >= minBytes ? GuessInfoStart(*data) : kInfoNotFound;
  if (guess != kInfoNotFound) StartHashAt(guess, kUnknownEnd);
  if (!Parse()) return false;
  if (hashStarted) {
    if (HasInfo() && hashStart == static_cast<size_t>(infoStart)) {
      hashEnd.store(static_cast<size_t>(infoEnd), std::memory_order_release);
      return true;
    }
    StopHashing();
  }
  StartAtInfo(minBytes);
  return true;
}

bool TorrentFile::Impl::StartAtInfo(size_t minBytes) {
  if (hashStarted || !HasInfo() || InfoSpan().size() < minBytes) return false;
  StartHashAt(static_cast<size_t>(infoStart), static_cast<size_t>(infoEnd));
  return true;
}

void TorrentFile::Impl::Reset() {
  // Before the tree and the buffer go: the task reads the buffer.
  StopHashing();
  ResetParse();
}

void TorrentFile::Impl::ResetParse() {
  tree.Clear();
  root = {};
  info = {};
  infoStart = infoEnd = 0;
  infoBytes.clear();
  infoBytesReady = false;
}

bool TorrentFile::Impl::Parse() {
  ResetParse();
  failure = {};
  if (data->size() >= kTorrentSizeLimit) {
    failure = LoadStatus::Whole("30 MiB or more");
    return false;
  }
  if (tree.Parse(data->data(), 0, static_cast<int32_t>(data->size()), ValueKind::kDict) < 0) {
    failure = StatusOf(tree.Error());
    return false;
  }
  PickKeys(tree.Root(), kRootKeys, root);
  if (!root[kInfo].Is(ValueKind::kDict)) {
    root = {};
    failure = LoadStatus::Whole("no info dictionary");
    return false;
  }
  PickKeys(root[kInfo], kInfoKeys, info);
  infoStart = root[kInfo].Start();
  infoEnd = root[kInfo].End();
  if (root[kEncoding].Is(ValueKind::kString)) {
    const std::string_view enc = root[kEncoding].Bytes();
    if (EqualsIgnoreAsciiCase(enc, "UTF-8")) {
      codePage = 65001;
    } else if (EqualsIgnoreAsciiCase(enc, "GBK")) {
      codePage = 936;
    } else {
      codePage = -1;
    }
  }
  return true;
}

// Printable ASCII converts to itself under every hint (declared UTF-8, GBK, or detected
// as 65001 by the ASCII rule), so only other bytes pay for conversion and detection.
void TorrentFile::Impl::AppendName(std::string& out, std::string_view bytes, int32_t hint,
                                   const NamesDetectedAhead* ahead) const {
  uint8_t worst = 0;
  for (char c : bytes) worst |= kNameClass[static_cast<uint8_t>(c)];
  // Declared UTF-8 is taken as it stands (NameToUtf8 returns it unchanged), so only
  // undeclared or GBK names with other bytes pay for a conversion.
  if ((worst & 2) && hint != 65001) {
    std::string converted = NameToUtf8(std::string(bytes), hint, ahead);
    SanitizeName(converted);
    if (out.empty()) {
      out = std::move(converted);
    } else {
      out += converted;
    }
    return;
  }
  size_t start = out.size();
  out.append(bytes);
  if (worst != 0) {
    for (size_t i = start; i < out.size(); ++i) {
      if (kNameClass[static_cast<uint8_t>(out[i])] == 1) out[i] = 'A';
    }
  }
}

namespace {

// A visitor that returns false ends the walk at that element; one that returns nothing
// sees them all.
template <typename Visit>
bool GoOn(Visit& visit, const FileItem& item) {
  if constexpr (std::is_void_v<std::invoke_result_t<Visit&, const FileItem&>>) {
    visit(item);
    return true;
  } else {
    return visit(item);
  }
}

}  // namespace

// Every reader of the file list goes through this walk, so they all see the same
// entries: visit gets each element that ReadFiles appends, in order; the result is
// ReadFiles' own (true for a walk the visitor ended).
template <typename Visit>
bool TorrentFile::Impl::WalkFiles(Visit&& visit) const {
  if (!HasInfo()) return false;
  if (BNode length = info[kLength]) {
    if (!length.Is(ValueKind::kInt)) return false;
    FileItem item;
    item.single = true;
    item.isFile = true;
    item.length = static_cast<uint64_t>(length.Int());
    item.md5 = info[kMd5];
    item.ed2k = info[kEd2k];
    GoOn(visit, item);
    return true;
  }
  BNode list = info[kFiles];
  if (!list.Is(ValueKind::kList)) return false;
  FileItem item;
  std::array<BNode, 6> keys;
  for (BNode element : list) {
    item.isFile = element.Is(ValueKind::kDict);
    if (!item.isFile) {
      if (!GoOn(visit, item)) return true;
      ++item.index;
      continue;
    }
    PickFileKeys(element, keys);
    if (!keys[kFileLength].Is(ValueKind::kInt)) return false;
    item.length = static_cast<uint64_t>(keys[kFileLength].Int());
    item.md5 = keys[kFileMd5];
    item.ed2k = keys[kFileEd2k];
    item.attr = keys[kFileAttr];
    item.hint = 65001;
    item.path = keys[kFilePathUtf8];
    if (!item.path.Is(ValueKind::kList)) {
      item.path = keys[kFilePath];
      item.hint = codePage;
    }
    if (!item.path.Is(ValueKind::kList) || item.path.Empty()) return false;
    item.components = 0;
    for (BNode component : item.path) {
      if (!component.Is(ValueKind::kString)) return false;
      item.name = component;
      ++item.components;
    }
    if (!GoOn(visit, item)) return true;
    item.offset += item.length;
    ++item.index;
  }
  return true;
}

void TorrentFile::Impl::DetectNamesAhead(NamesDetectedAhead& ahead) {
  // Declared UTF-8 and GBK names are never detected.
  if (!HasInfo() || codePage == 65001 || codePage == 936 || !NamesDetectedAhead::Available()) {
    return;
  }
  std::vector<std::string_view> undeclared;
  WalkFiles([&](const FileItem& item) {
    if (!item.isFile || item.single || item.hint == 65001 || item.hint == 936) return;
    for (BNode component : item.path) {
      const std::string_view bytes = component.Bytes();
      uint8_t worst = 0;
      for (char c : bytes) worst |= kNameClass[static_cast<uint8_t>(c)];
      // A folder repeated from the previous path is detected once anyway; not listing it
      // again keeps the list to about one entry per file.
      if ((worst & 2) && (undeclared.empty() || undeclared.back() != bytes)) {
        undeclared.push_back(bytes);
      }
    }
  });
  if (!NamesDetectedAhead::WorthAThread(undeclared.size())) return;
  // A call runs one worker at a time: the info-hash's must have ended (it ends by itself
  // at the info dictionary's end, which the hash needs anyway). Only here, so that a list
  // of few such names still reads beside the hash.
  hasher.Join();
  ahead.Detect(undeclared);
}

TorrentFile::TorrentFile() : impl_(std::make_unique<Impl>()) {}
TorrentFile::~TorrentFile() = default;

bool TorrentFile::Load(const std::u16string& path, size_t hashAheadFrom) {
  impl_->Reset();
  impl_->failure = {};
  if (!platform::ReadFileShared(path, kTorrentSizeLimit, impl_->FreshData())) {
    Clear();
    impl_->failure = LoadStatus::Whole("cannot be read, or 30 MiB or more");
    return false;
  }
  if (!impl_->ParseHashingAhead(hashAheadFrom)) {
    Clear();
    return false;
  }
  return true;
}

bool TorrentFile::LoadFromBuffer(const uint8_t* data, size_t size, size_t hashAheadFrom) {
  impl_->Reset();
  std::vector<uint8_t>& bytes = impl_->FreshData();
  impl_->failure = {};
  if (!data || size >= kTorrentSizeLimit) {
    impl_->failure = LoadStatus::Whole(data ? "30 MiB or more" : "no bytes");
    return false;
  }
  bytes.assign(data, data + size);
  if (!impl_->ParseHashingAhead(hashAheadFrom)) {
    Clear();
    return false;
  }
  return true;
}

bool TorrentFile::StartInfoHash(size_t minBytes) {
  return impl_->StartAtInfo(minBytes);
}

void TorrentFile::Clear() {
  impl_->Reset();
  impl_->FreshData();
}

const std::string& TorrentFile::InfoBytes() const {
  if (!impl_->infoBytesReady) {
    impl_->infoBytes.assign(impl_->InfoSpan());
    impl_->infoBytesReady = true;
  }
  return impl_->infoBytes;
}

const LoadStatus& TorrentFile::LoadFailure() const {
  return impl_->failure;
}

int32_t TorrentFile::CodePage() const {
  return impl_->codePage;
}

std::string TorrentFile::ReadName() const {
  std::string name;
  if (!impl_->HasInfo()) return name;
  if (impl_->info[kNameUtf8].Is(ValueKind::kString)) {
    impl_->AppendName(name, impl_->info[kNameUtf8].Bytes(), 65001);
  } else if (impl_->info[kName].Is(ValueKind::kString)) {
    impl_->AppendName(name, impl_->info[kName].Bytes(), impl_->codePage);
  }
  return name;
}

bool TorrentFile::ReadFiles(TorrentFileList& files) const {
  // Filled at the first name that needs a detector: a list of none (most are printable
  // ASCII) pays nothing for it.
  NamesDetectedAhead ahead;
  bool aheadTried = false;
  auto aheadFor = [&](std::string_view bytes, int32_t hint) -> const NamesDetectedAhead* {
    if (!aheadTried && hint != 65001 && hint != 936) {
      uint8_t worst = 0;
      for (char c : bytes) worst |= kNameClass[static_cast<uint8_t>(c)];
      if (worst & 2) {
        aheadTried = true;
        impl_->DetectNamesAhead(ahead);
      }
    }
    return &ahead;
  };
  // Room for one entry per element when the elements are no smaller on average than
  // the smallest file (23 bytes): what a list that fails early reserves in vain is then
  // bounded by its bytes. Smaller elements are counted exactly, so that a list of tiny
  // ones that are not files takes no more than its entries.
  if (impl_->info[kFiles].Is(ValueKind::kList) && !impl_->info[kLength]) {
    const BNode list = impl_->info[kFiles];
    size_t elements = 0;
    BNode last;
    for (BNode element : list) {
      ++elements;
      last = element;
    }
    // The list's end from its last element's: End of the list itself would step over
    // all the elements again to find it.
    const int32_t listEnd = last ? last.End() + 1 : list.Start() + 2;
    if (elements > static_cast<size_t>(listEnd - list.Start()) / 23) {
      elements = 0;
      impl_->WalkFiles([&](const FileItem&) { ++elements; });
    }
    files.reserve(files.size() + elements);
  }
  if (files.dirs_.empty()) files.dirs_.emplace_back();
  BNode prevPath;  // path list of the last entry built from a dictionary
  uint32_t prevCount = 0;
  int32_t prevHint = 0;
  uint32_t prevDir = 0;
  std::string_view prevName;  // the last FileName held
  std::string scratch;        // one buffer reused for every path: the list keeps only the bytes
  // Files of one folder often share a name with the one before (a multi-part set in
  // numbered folders, say): the same bytes are held once.
  auto keepName = [&](std::string_view name) {
    if (name != prevName) prevName = files.Keep(name);
    return prevName;
  };
  return impl_->WalkFiles([&](const FileItem& item) {
    TorrentFileEntry entry;
    entry.Index = item.index;
    entry.Offset = item.offset;
    if (!item.isFile) {
      files.Append(entry, 0);
      return;
    }
    entry.Length = item.length;
    entry.Md5 = Hash16(item.md5);
    entry.Ed2k = Hash16(item.ed2k);
    entry.Pad =
        item.attr.Is(ValueKind::kString) && item.attr.Bytes().find('p') != std::string_view::npos;
    if (item.single) {
      scratch = ReadName();
      SanitizeName(scratch);
      entry.FileName = keepName(scratch);
      files.Append(entry, 0);
      return;
    }
    // Creators list the files of a folder one after another, and a name's conversion
    // depends only on its bytes and the hint: a folder equal to the previous file's is
    // converted and held once.
    // Nor are the leading folders it shares with the previous entry's (a collection's
    // folder of many subfolders), whose text is taken from that entry's DirPath.
    uint32_t dir = 0;
    if (SameFolder(prevPath, prevCount, prevHint, item.path, item.components, item.hint)) {
      dir = prevDir;
    } else if (item.components > 1) {
      const uint32_t shared =
          SharedFolders(prevPath, prevCount, prevHint, item.path, item.components, item.hint);
      // A converted component holds no separator (both are sanitised away), so the
      // shared folders end at the shared-th separator of that DirPath.
      const std::string_view prevDirPath = files.dirs_[prevDir];
      size_t prefix = 0;
      for (uint32_t i = 0; i < shared; ++i) prefix = prevDirPath.find(kDirSeparator, prefix) + 1;
      scratch.assign(prevDirPath.substr(0, prefix));
      auto component = item.path.begin();
      for (uint32_t i = 0; i < shared; ++i) ++component;
      for (uint32_t i = shared; i + 1 < item.components; ++i, ++component) {
        impl_->AppendName(scratch, (*component).Bytes(), item.hint,
                          aheadFor((*component).Bytes(), item.hint));
        scratch += kDirSeparator;
      }
      dir = static_cast<uint32_t>(files.dirs_.size());
      files.dirs_.push_back(files.KeepWhole(std::move(scratch)));
      scratch.clear();
    }
    // Most names are printable ASCII that a file name can hold, which converts to itself:
    // those are held straight from the torrent's bytes.
    const std::string_view name = item.name.Bytes();
    if (IsPlainName(name)) {
      entry.FileName = keepName(name);
    } else {
      scratch.clear();
      impl_->AppendName(scratch, name, item.hint, aheadFor(name, item.hint));
      entry.FileName = keepName(scratch);
    }
    files.Append(entry, dir);
    prevPath = item.path;
    prevCount = item.components;
    prevHint = item.hint;
    prevDir = dir;
  });
}

std::string_view PathBytes::Keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (capacity_ - used_ < bytes.size()) {
    // Blocks grow with what is held, so a list of many paths takes few of them, and
    // what the last one leaves unused is at most what is held, and never more than the
    // bound. A tail is given up only for bytes longer than it, so what is lost to tails
    // never exceeds what is held either.
    size_t room = std::clamp(held_, kMinBlock, kMaxBlock);
    room = std::max(room, bytes.size());
    blocks_.push_back(std::unique_ptr<char[]>(new char[room]));
    capacity_ = room;
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  held_ += bytes.size();
  return {at, bytes.size()};
}

std::string_view PathBytes::KeepWhole(std::string&& bytes) {
  if (bytes.size() <= kMaxBlock) return Keep(std::string_view(bytes));
  own_.push_back(std::move(bytes));
  held_ += own_.back().size();
  return own_.back();
}

std::string_view TorrentFileList::Keep(std::string_view bytes) {
  if (!paths_) paths_ = std::make_shared<PathBytes>();
  return paths_->Keep(bytes);
}

std::string_view TorrentFileList::KeepWhole(std::string&& bytes) {
  if (!paths_) paths_ = std::make_shared<PathBytes>();
  return paths_->KeepWhole(std::move(bytes));
}

void TorrentFileList::clear() {
  entries_.clear();
  dirs_.clear();
  indices_.clear();
  hashes_.clear();
}

uint32_t TorrentFileList::DirOf(std::string_view dir) {
  if (dirs_.empty()) dirs_.emplace_back();
  if (dir.empty()) return 0;
  const std::string_view& last = dirs_.back();
  if (last.data() != dir.data() || last.size() != dir.size()) dirs_.push_back(dir);
  return static_cast<uint32_t>(dirs_.size() - 1);
}

void TorrentFileList::push_back(const TorrentFileEntry& entry) {
  Append(entry, DirOf(entry.DirPath));
}

void TorrentFileList::Append(const TorrentFileEntry& entry, uint32_t dir) {
  if (dirs_.empty()) dirs_.emplace_back();
  entries_.push_back(Pack(entry, static_cast<uint32_t>(entries_.size()), dir));
}

TorrentFileList::Packed TorrentFileList::Pack(const TorrentFileEntry& entry, uint32_t position,
                                              uint32_t dir) {
  // The side tables stay in position order: a row goes in where its position falls.
  uint32_t nameSize = static_cast<uint32_t>(entry.FileName.size()) & kSizeMask;
  if (entry.Pad) nameSize |= kPadFlag;
  if (entry.Index != position) {
    nameSize |= kOwnIndexFlag;
    auto at = std::lower_bound(
        indices_.begin(), indices_.end(), position,
        [](const std::pair<uint32_t, uint32_t>& a, uint32_t p) { return a.first < p; });
    indices_.insert(at, {position, entry.Index});
  }
  if (!entry.Md5.empty() || !entry.Ed2k.empty()) {
    nameSize |= kHashesFlag;
    auto at = std::lower_bound(hashes_.begin(), hashes_.end(), position,
                               [](const Hashes& a, uint32_t p) { return a.position < p; });
    hashes_.insert(at, {position, entry.Md5, entry.Ed2k});
  }
  return {entry.Offset, entry.Length, entry.FileName.data(), nameSize, dir};
}

void TorrentFileList::Set(size_t i, const TorrentFileEntry& entry) {
  const auto position = static_cast<uint32_t>(i);
  Packed& old = entries_[i];
  if (old.nameSize & kOwnIndexFlag) {
    indices_.erase(std::lower_bound(
        indices_.begin(), indices_.end(), position,
        [](const std::pair<uint32_t, uint32_t>& a, uint32_t p) { return a.first < p; }));
  }
  if (old.nameSize & kHashesFlag) {
    hashes_.erase(std::lower_bound(hashes_.begin(), hashes_.end(), position,
                                   [](const Hashes& a, uint32_t p) { return a.position < p; }));
  }
  const std::string_view& was = dirs_[old.dir];
  const bool sameDir = was.data() == entry.DirPath.data() && was.size() == entry.DirPath.size();
  const uint32_t dir = sameDir ? old.dir : DirOf(entry.DirPath);
  old = Pack(entry, position, dir);
}

uint32_t TorrentFileList::OwnIndex(size_t position) const {
  auto it = std::lower_bound(
      indices_.begin(), indices_.end(), position,
      [](const std::pair<uint32_t, uint32_t>& a, size_t p) { return a.first < p; });
  return it->second;
}

const TorrentFileList::Hashes& TorrentFileList::HashesOf(size_t position) const {
  return *std::lower_bound(hashes_.begin(), hashes_.end(), position,
                           [](const Hashes& a, size_t p) { return a.position < p; });
}

namespace {

// What makes a torrent valid, gathered entry by entry.
struct Verdict {
  uint64_t count = 0;
  uint64_t total = 0;
  size_t singleSpaces = 0;
  bool emptyName = false;

  void Add(const std::string& fileName, uint64_t length) {
    ++count;
    total += length;
    if (fileName.empty()) emptyName = true;
    if (fileName == " ") ++singleSpaces;
  }
  bool Valid(uint64_t pieceLength) const {
    return count > 0 && total != 0 && (pieceLength & 3) == 0 && !emptyName && singleSpaces <= 1;
  }
};

}  // namespace

TorrentFile::FileNameScan TorrentFile::ScanFileNames(
    const std::function<bool(const std::string&)>& matches, ScanEnd end) const {
  FileNameScan scan;
  Verdict verdict;
  std::string name;
  impl_->WalkFiles([&](const FileItem& item) {
    name.clear();
    if (item.single) {
      name = ReadName();
      SanitizeName(name);
    } else if (item.isFile) {
      impl_->AppendName(name, item.name.Bytes(), item.hint);
    }
    verdict.Add(name, item.isFile ? item.length : 0);
    if (!scan.matched && matches(name)) scan.matched = true;
    return !(scan.matched && end == ScanEnd::kFirstMatch);
  });
  if (scan.matched && end == ScanEnd::kFirstMatch) return scan;
  const BNode pieceLength = impl_->info[kPieceLength];
  scan.valid =
      verdict.Valid(pieceLength.Is(ValueKind::kInt) ? static_cast<uint64_t>(pieceLength.Int()) : 0);
  return scan;
}

bool TorrentFile::ReadAll(TorrentInfo& info, PeerLists peers) const {
  const Impl& t = *impl_;
  const bool readPeers = peers == PeerLists::kRead;

  ReadFiles(info.Files);  // a partial list still counts for the verdict below
  info.FileCount = static_cast<uint32_t>(info.Files.size());

  if (t.HasInfo()) {
    info.IsPrivate = t.info[kPrivate].Is(ValueKind::kInt) && t.info[kPrivate].Int() == 1;
  }
  if (readPeers && t.root[kNodes].Is(ValueKind::kList)) {
    // Counted first, so the list is allocated once at its size.
    auto node = [](BNode element, BNode& host, BNode& port) {
      if (!element.Is(ValueKind::kList) || element.Empty()) return false;
      host = *element.begin();
      port = LastChild(element);
      return host.Is(ValueKind::kString) && port.Is(ValueKind::kInt);
    };
    size_t count = 0;
    BNode host, port;
    for (BNode element : t.root[kNodes]) count += node(element, host, port) ? 1 : 0;
    info.Nodes.reserve(info.Nodes.size() + count);
    for (BNode element : t.root[kNodes]) {
      if (!node(element, host, port)) continue;
      info.Nodes.push_back({std::string(host.Bytes()), static_cast<uint16_t>(port.Int())});
    }
  }
  if (t.HasInfo()) {
    if (t.info[kPieces].Is(ValueKind::kString)) {
      info.Pieces.Share(t.data, t.data->size(), t.info[kPieces].Bytes());
    }
    const BNode pieceLength = t.info[kPieceLength];
    info.PieceLength =
        pieceLength.Is(ValueKind::kInt) ? static_cast<uint64_t>(pieceLength.Int()) : 0;
  }

  info.Name = ReadName();

  if (BNode urls = readPeers ? t.root[kUrlList] : BNode()) {
    if (urls.Is(ValueKind::kString)) {
      info.WebSeeds.emplace_back(urls.Bytes());
    } else if (urls.Is(ValueKind::kList)) {
      size_t count = 0;
      for (BNode element : urls) {
        if (!element.Is(ValueKind::kString)) break;
        ++count;
      }
      info.WebSeeds.reserve(info.WebSeeds.size() + count);
      for (BNode element : urls) {
        if (!element.Is(ValueKind::kString)) break;
        info.WebSeeds.emplace_back(element.Bytes());
      }
    }
  }

  for (const TorrentFileEntry& entry : info.Files) info.TotalLength += entry.Length;

  if (readPeers && t.root[kAnnounce].Is(ValueKind::kString)) {
    std::string_view text = t.root[kAnnounce].Bytes();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != ';') continue;
      AddTracker(info.Trackers, text.substr(start, i - start));
      start = i + 1;
    }
    if (start < text.size()) AddTracker(info.Trackers, text.substr(start));
  }
  if (readPeers && t.root[kAnnounceList].Is(ValueKind::kList)) {
    for (BNode tier : t.root[kAnnounceList]) {
      if (!tier.Is(ValueKind::kList)) continue;
      for (BNode url : tier) {
        if (url.Is(ValueKind::kString)) AddTracker(info.Trackers, url.Bytes());
      }
    }
  }

  // Last, so that a digest worked out ahead has had all the rest to finish beside.
  const Sha1::Digest digest = impl_->InfoHash();
  info.InfoHash.assign(reinterpret_cast<const char*>(digest.data()), digest.size());

  return WhyNotValid(info) == nullptr;
}

const char* WhyNotValid(const TorrentInfo& info) {
  if (info.FileCount == 0) return "lists no file";
  if (info.TotalLength == 0) return "total length is 0";
  if ((info.PieceLength & 3) != 0) return "piece length is no multiple of 4";
  size_t singleSpaces = 0;
  for (const TorrentFileEntry& entry : info.Files) {
    if (entry.FileName.empty()) return "a file name is empty";
    if (entry.FileName == " " && ++singleSpaces > 1) return "two file names are one space";
  }
  return nullptr;
}

FileHash16::FileHash16(std::string_view bytes) : present_(bytes.size() == 16) {
  if (present_) bytes.copy(bytes_.data(), bytes_.size());
}

void PieceHashes::assign(std::string_view bytes) {
  auto own = std::make_shared<const std::string>(bytes);
  bytes_ = *own;
  count_ = bytes_.size() / 20;
  ownerSize_ = own->size();
  owner_ = std::move(own);
}

void PieceHashes::Share(std::shared_ptr<const void> owner, size_t ownerSize,
                        std::string_view within) {
  owner_ = std::move(owner);
  ownerSize_ = ownerSize;
  bytes_ = within;
  count_ = bytes_.size() / 20;
}

void PieceHashes::ReleaseBytes() {
  owner_.reset();
  ownerSize_ = 0;
  bytes_ = {};
}

void PieceHashes::Compact() {
  // The copy and the block are alive together while it is made: it pays only when it at
  // least halves what stays held. A huge torrent is mostly its hashes, and copying them
  // costs the call a pass over them to save a few bytes.
  if (ownerSize_ - bytes_.size() > bytes_.size()) assign(std::string_view(bytes_));
}

std::string HexUpper(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace qv
