#include "torrent/torrent_file.h"

#include <array>
#include <string_view>

#include "crypto/sha1.h"
#include "platform/platform.h"
#include "torrent/bencode.h"
#include "torrent/text.h"

namespace qv {

struct TorrentFile::Impl {
  // The whole file; the tree's strings are views into it, so it lives as long as the tree.
  std::vector<uint8_t> data;
  QBCDict root{0};
  const QBCDict* info = nullptr;
  int32_t codePage = -1;
  // InfoBytes is materialised only when asked for: the reader itself hashes the span in
  // place, which saves a copy of nearly the whole file.
  mutable std::string infoBytes;
  mutable bool infoBytesReady = false;

  std::string_view InfoSpan() const {
    if (!info) return {};
    return {reinterpret_cast<const char*>(data.data()) + info->StartOffset,
            static_cast<size_t>(info->EncodedLength)};
  }
  bool Parse();
  void AppendName(std::string& out, std::string_view bytes, int32_t hint) const;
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
std::string Hash16(const QBCObj* value) {
  const QBCString* s = As<QBCString>(value);
  if (!s || s->Length() != 16) return {};
  return std::string(s->Bytes());
}

// The keys of a file dictionary, picked up in one walk over its sorted entries: file
// dictionaries hold two or three entries, where five separate searches cost more than
// the walk.
struct FileKeys {
  const QBCObj* ed2k = nullptr;
  const QBCObj* length = nullptr;
  const QBCObj* md5sum = nullptr;
  const QBCObj* path = nullptr;
  const QBCObj* pathUtf8 = nullptr;

  static FileKeys Of(const QBCDict& dict) {
    FileKeys k;
    for (const QBCDictEntry& e : dict) {
      std::string_view key = e.key;
      switch (key.size()) {
        case 4:
          if (key == "ed2k") {
            k.ed2k = e.value;
          } else if (key == "path") {
            k.path = e.value;
          }
          break;
        case 6:
          if (key == "length") {
            k.length = e.value;
          } else if (key == "md5sum") {
            k.md5sum = e.value;
          }
          break;
        case 10:
          if (key == "path.utf-8") k.pathUtf8 = e.value;
          break;
        default:
          break;
      }
    }
    return k;
  }
};

// True when both path lists name the same folder: as many components, the folder ones
// byte for byte equal, read under the same hint. Both lists hold only byte strings.
bool SameFolder(const QBCList* before, int32_t beforeHint, const QBCList* now, int32_t hint) {
  if (!before || beforeHint != hint || before->Size() != now->Size()) return false;
  for (size_t i = 0; i + 1 < now->Size(); ++i) {
    if (static_cast<const QBCString*>(before->At(i))->Bytes() !=
        static_cast<const QBCString*>(now->At(i))->Bytes()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool TorrentFile::Impl::Parse() {
  root.Clear();
  info = nullptr;
  infoBytes.clear();
  infoBytesReady = false;
  if (data.size() >= kTorrentSizeLimit) return false;
  if (root.Parse(data.data(), 0, static_cast<int32_t>(data.size())) < 0) return false;
  info = root.FindAs<QBCDict>("info");
  if (!info) return false;
  if (const QBCString* enc = root.FindAs<QBCString>("encoding")) {
    if (EqualsIgnoreAsciiCase(enc->Bytes(), "UTF-8")) {
      codePage = 65001;
    } else if (EqualsIgnoreAsciiCase(enc->Bytes(), "GBK")) {
      codePage = 936;
    } else {
      codePage = -1;
    }
  }
  return true;
}

// Printable ASCII converts to itself under every hint (declared UTF-8, GBK, or detected
// as 65001 by the ASCII rule), so only other bytes pay for conversion and detection.
void TorrentFile::Impl::AppendName(std::string& out, std::string_view bytes, int32_t hint) const {
  uint8_t worst = 0;
  for (char c : bytes) worst |= kNameClass[static_cast<uint8_t>(c)];
  // Declared UTF-8 is taken as it stands (NameToUtf8 returns it unchanged), so only
  // undeclared or GBK names with other bytes pay for a conversion.
  if ((worst & 2) && hint != 65001) {
    std::string converted = NameToUtf8(std::string(bytes), hint);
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

TorrentFile::TorrentFile() : impl_(std::make_unique<Impl>()) {}
TorrentFile::~TorrentFile() = default;

bool TorrentFile::Load(const std::u16string& path) {
  impl_->root.Clear();
  impl_->info = nullptr;
  if (!platform::ReadFileShared(path, kTorrentSizeLimit, impl_->data)) {
    impl_->data = {};
    return false;
  }
  if (!impl_->Parse()) {
    impl_->root.Clear();
    impl_->data = {};
    return false;
  }
  return true;
}

bool TorrentFile::LoadFromBuffer(const uint8_t* data, size_t size) {
  impl_->root.Clear();
  impl_->info = nullptr;
  impl_->data.clear();
  if (!data || size >= kTorrentSizeLimit) return false;
  impl_->data.assign(data, data + size);
  if (!impl_->Parse()) {
    impl_->root.Clear();
    impl_->data = {};
    return false;
  }
  return true;
}

const std::string& TorrentFile::InfoBytes() const {
  if (!impl_->infoBytesReady) {
    impl_->infoBytes.assign(impl_->InfoSpan());
    impl_->infoBytesReady = true;
  }
  return impl_->infoBytes;
}

int32_t TorrentFile::CodePage() const {
  return impl_->codePage;
}

std::string TorrentFile::ReadName() const {
  std::string name;
  const QBCDict* info = impl_->info;
  if (!info) return name;
  if (const QBCString* utf8 = info->FindAs<QBCString>("name.utf-8")) {
    impl_->AppendName(name, utf8->Bytes(), 65001);
  } else if (const QBCString* raw = info->FindAs<QBCString>("name")) {
    impl_->AppendName(name, raw->Bytes(), impl_->codePage);
  }
  return name;
}

bool TorrentFile::ReadFiles(std::vector<TorrentFileEntry>& files) const {
  const QBCDict* info = impl_->info;
  if (!info) return false;
  if (const QBCObj* length = info->Find("length")) {
    const QBCInt* value = As<QBCInt>(length);
    if (!value) return false;
    TorrentFileEntry entry;
    entry.FileName = ReadName();
    SanitizeName(entry.FileName);
    entry.Length = static_cast<uint64_t>(value->Value());
    entry.Md5 = Hash16(info->Find("md5sum"));
    entry.Ed2k = Hash16(info->Find("ed2k"));
    files.push_back(std::move(entry));
    return true;
  }
  const QBCList* list = info->FindAs<QBCList>("files");
  if (!list) return false;
  files.reserve(files.size() + list->Size());
  uint64_t offset = 0;
  uint32_t index = 0;
  const QBCList* prevPath = nullptr;  // path list of the last entry built from a dictionary
  int32_t prevHint = 0;
  size_t prevEntry = 0;
  for (const QBCObj* element : *list) {
    // Built in place; an entry that fails is taken back, the earlier ones stay.
    TorrentFileEntry& entry = files.emplace_back();
    entry.Index = index++;
    entry.Offset = offset;
    const QBCDict* file = As<QBCDict>(element);
    if (!file) continue;
    FileKeys keys = FileKeys::Of(*file);
    const QBCInt* length = As<QBCInt>(keys.length);
    if (!length) {
      files.pop_back();
      return false;
    }
    entry.Length = static_cast<uint64_t>(length->Value());
    offset += entry.Length;
    entry.Md5 = Hash16(keys.md5sum);
    entry.Ed2k = Hash16(keys.ed2k);
    int32_t hint = 65001;
    const QBCList* path = As<QBCList>(keys.pathUtf8);
    if (!path) {
      path = As<QBCList>(keys.path);
      hint = impl_->codePage;
    }
    if (!path || path->Empty()) {
      files.pop_back();
      return false;
    }
    size_t dirBytes = 0;
    for (const QBCObj* component : *path) {
      const QBCString* s = As<QBCString>(component);
      if (!s) {
        files.pop_back();
        return false;
      }
      dirBytes += s->Length() + 1;
    }
    const size_t last = path->Size() - 1;
    const auto* lastName = static_cast<const QBCString*>(path->At(last));
    dirBytes -= lastName->Length() + 1;
    // Creators list the files of a folder one after another, and a name's conversion
    // depends only on its bytes and the hint: a folder equal to the previous file's is
    // converted once.
    if (SameFolder(prevPath, prevHint, path, hint)) {
      entry.DirPath = files[prevEntry].DirPath;
    } else if (last > 0) {
      entry.DirPath.reserve(dirBytes);  // exact for ASCII names: one allocation
      for (size_t i = 0; i < last; ++i) {
        impl_->AppendName(entry.DirPath, static_cast<const QBCString*>(path->At(i))->Bytes(), hint);
        entry.DirPath += kDirSeparator;
      }
    }
    impl_->AppendName(entry.FileName, lastName->Bytes(), hint);
    prevPath = path;
    prevHint = hint;
    prevEntry = files.size() - 1;
  }
  return true;
}

bool TorrentFile::ReadAll(TorrentInfo& info) const {
  const QBCDict& root = impl_->root;
  const QBCDict* dict = impl_->info;

  ReadFiles(info.Files);  // a partial list still counts for the verdict below
  info.FileCount = static_cast<uint32_t>(info.Files.size());

  if (dict) {
    const QBCInt* priv = dict->FindAs<QBCInt>("private");
    info.IsPrivate = priv && priv->Value() == 1;
  }
  if (const QBCList* nodes = root.FindAs<QBCList>("nodes")) {
    for (const QBCObj* element : *nodes) {
      const QBCList* node = As<QBCList>(element);
      if (!node || node->Empty()) continue;
      const QBCString* host = As<QBCString>(node->At(0));
      const QBCInt* port = As<QBCInt>(node->At(node->Size() - 1));
      if (!host || !port) continue;
      info.Nodes.push_back({std::string(host->Bytes()), static_cast<uint16_t>(port->Value())});
    }
  }
  if (dict) {
    if (const QBCString* pieces = dict->FindAs<QBCString>("pieces")) {
      info.Pieces.assign(pieces->Bytes());
    }
    const QBCInt* pieceLength = dict->FindAs<QBCInt>("piece length");
    info.PieceLength = pieceLength ? static_cast<uint64_t>(pieceLength->Value()) : 0;
  }

  std::string_view span = impl_->InfoSpan();
  Sha1::Digest digest = Sha1::Of(span.data(), span.size());
  info.InfoHash.assign(reinterpret_cast<const char*>(digest.data()), digest.size());

  info.Name = ReadName();

  if (const QBCObj* urls = root.Find("url-list")) {
    if (const QBCString* one = As<QBCString>(urls)) {
      info.WebSeeds.emplace_back(one->Bytes());
    } else if (const QBCList* list = As<QBCList>(urls)) {
      for (const QBCObj* element : *list) {
        const QBCString* url = As<QBCString>(element);
        if (!url) break;
        info.WebSeeds.emplace_back(url->Bytes());
      }
    }
  }

  for (const TorrentFileEntry& entry : info.Files) info.TotalLength += entry.Length;

  if (const QBCString* announce = root.FindAs<QBCString>("announce")) {
    std::string_view text = announce->Bytes();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != ';') continue;
      AddTracker(info.Trackers, text.substr(start, i - start));
      start = i + 1;
    }
    if (start < text.size()) AddTracker(info.Trackers, text.substr(start));
  }
  if (const QBCList* tiers = root.FindAs<QBCList>("announce-list")) {
    for (const QBCObj* element : *tiers) {
      const QBCList* tier = As<QBCList>(element);
      if (!tier) continue;
      for (const QBCObj* item : *tier) {
        if (const QBCString* url = As<QBCString>(item)) AddTracker(info.Trackers, url->Bytes());
      }
    }
  }

  if (info.FileCount == 0 || info.TotalLength == 0 || (info.PieceLength & 3) != 0) return false;
  size_t singleSpaces = 0;
  for (const TorrentFileEntry& entry : info.Files) {
    if (entry.FileName.empty()) return false;
    if (entry.FileName == " " && ++singleSpaces > 1) return false;
  }
  return true;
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
