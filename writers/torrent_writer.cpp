/*
 * Builds torrent files from a recipe by assembling a tree of bencoded values and encoding it. The
 * info dictionary is filled and ordered first, then the top-level one; a last pass writes the
 * top-level entries one at a time, puts info in its place among them and records the span of its
 * bytes. Dictionaries keep insertion order until SortKeys is called, and repeated keys are kept.
 */
#include "writers/torrent_writer.h"

#include <algorithm>

namespace qv::writers {

BValue BValue::Int(int64_t v) {
  BValue b;
  b.kind = Kind::kInt;
  b.integer = v;
  return b;
}

BValue BValue::Str(std::string bytes) {
  BValue b;
  b.kind = Kind::kString;
  b.bytes = std::move(bytes);
  return b;
}

BValue BValue::List(std::vector<BValue> items) {
  BValue b;
  b.kind = Kind::kList;
  b.items = std::move(items);
  return b;
}

BValue BValue::Dict(std::vector<std::pair<std::string, BValue>> entries) {
  BValue b;
  b.kind = Kind::kDict;
  b.entries = std::move(entries);
  return b;
}

// The kind is not checked: an item appended to a value that is not a list is stored but never
// encoded. The same holds for Add and dictionaries.
BValue& BValue::Append(BValue item) {
  items.push_back(std::move(item));
  return *this;
}

BValue& BValue::Add(std::string key, BValue value) {
  entries.emplace_back(std::move(key), std::move(value));
  return *this;
}

namespace {

// Orders keys as raw bytes. char may be signed, and comparing it directly would then put 0xC3
// before the letter a.
bool ByteLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The length prefix lets any bytes through without escaping: info becomes 4:info.
void PutString(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

}  // namespace

void BValue::EncodeTo(std::string& out) const {
  switch (kind) {
    case Kind::kInt:
      out += 'i';
      out += std::to_string(integer);
      out += 'e';
      break;
    case Kind::kString:
      PutString(out, bytes);
      break;
    case Kind::kList:
      out += 'l';
      for (const BValue& item : items) item.EncodeTo(out);
      out += 'e';
      break;
    case Kind::kDict:
      out += 'd';
      // Entries go out in stored order, so an unsorted dictionary is encoded unsorted.
      for (const auto& [key, value] : entries) {
        PutString(out, key);
        value.EncodeTo(out);
      }
      out += 'e';
      break;
  }
}

// Sorts this dictionary only, not those nested in it. The sort is stable, so repeated keys keep
// the order in which they were added.
BValue& BValue::SortKeys() {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return ByteLess(a.first, b.first); });
  return *this;
}

std::string BValue::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

std::string FakePieces(int64_t totalLength, int64_t pieceLength) {
  int64_t count = 1;
  // Rounds up, one 20-byte hash per piece: 100000 bytes in pieces of 32768 give 4 hashes, 80
  // bytes. If either length is zero or negative, a single hash is made.
  if (pieceLength > 0 && totalLength > 0) count = (totalLength + pieceLength - 1) / pieceLength;
  std::string out(static_cast<size_t>(count) * 20, '\0');
  uint32_t x = 0x9E3779B9u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

BuiltTorrent BuildTorrent(const TorrentRecipe& desc) {
  BValue info = BValue::Dict();
  int64_t total = 0;
  if (desc.files.empty()) {
    info.Add("length", BValue::Int(desc.length));
    if (!desc.md5sum.empty()) info.Add("md5sum", BValue::Str(desc.md5sum));
    total = desc.length;
  } else {
    BValue files = BValue::List();
    for (const TorrentFileRecipe& f : desc.files) {
      BValue entry = BValue::Dict();
      // The keys of a file entry are added in byte order already, which matters because the later
      // info.SortKeys() does not reach nested dictionaries.
      entry.Add("length", BValue::Int(f.length));
      if (!f.md5sum.empty()) entry.Add("md5sum", BValue::Str(f.md5sum));
      BValue path = BValue::List();
      for (const std::string& c : f.path) path.Append(BValue::Str(c));
      entry.Add("path", std::move(path));
      if (!f.pathUtf8.empty()) {
        BValue pathUtf8 = BValue::List();
        for (const std::string& c : f.pathUtf8) pathUtf8.Append(BValue::Str(c));
        entry.Add("path.utf-8", std::move(pathUtf8));
      }
      files.Append(std::move(entry));
      total += f.length;
    }
    info.Add("files", std::move(files));
  }
  if (!desc.omitName) info.Add("name", BValue::Str(desc.name));
  if (desc.nameUtf8) info.Add("name.utf-8", BValue::Str(*desc.nameUtf8));
  if (desc.pieceLength) info.Add("piece length", BValue::Int(*desc.pieceLength));
  // Pieces from the recipe are used as given, whatever their size. Without a piece length the
  // fallback of 0 makes FakePieces return one hash.
  info.Add("pieces", BValue::Str(desc.pieces ? *desc.pieces
                                             : FakePieces(total, desc.pieceLength.value_or(0))));
  if (desc.isPrivate) info.Add("private", BValue::Int(*desc.isPrivate));
  // Added before the sort so extra keys land in order; one that repeats a key from above comes
  // after it.
  for (const auto& [k, v] : desc.extraInfo) info.Add(k, v);
  info.SortKeys();
  // Must follow the sort: reversing sorted keys yields descending order.
  if (desc.reverseInfoKeys) std::reverse(info.entries.begin(), info.entries.end());

  BValue top = BValue::Dict();
  if (desc.announce) top.Add("announce", BValue::Str(*desc.announce));
  if (!desc.announceList.empty()) {
    BValue tiers = BValue::List();
    for (const auto& tier : desc.announceList) {
      BValue t = BValue::List();
      for (const std::string& url : tier) t.Append(BValue::Str(url));
      tiers.Append(std::move(t));
    }
    top.Add("announce-list", std::move(tiers));
  }
  if (desc.encoding) top.Add("encoding", BValue::Str(*desc.encoding));
  if (!desc.nodes.empty()) {
    BValue nodes = BValue::List();
    for (const auto& [host, port] : desc.nodes) {
      nodes.Append(BValue::List({BValue::Str(host), BValue::Int(port)}));
    }
    top.Add("nodes", std::move(nodes));
  }
  if (!desc.urlList.empty()) {
    BValue urls = BValue::List();
    for (const std::string& u : desc.urlList) urls.Append(BValue::Str(u));
    top.Add("url-list", std::move(urls));
  }
  for (const auto& [k, v] : desc.extraTop) top.Add(k, v);
  top.SortKeys();

  // Encoded by hand around "info" so the span of its bytes is known exactly.
  BuiltTorrent built;
  std::string& out = built.bytes;
  out += 'd';
  bool infoDone = false;
  auto putInfo = [&] {
    PutString(out, "info");
    // Taken after the key is written, so the span covers only the value, from its opening d to its
    // closing e.
    built.infoOffset = out.size();
    info.EncodeTo(out);
    built.infoLength = out.size() - built.infoOffset;
    infoDone = true;
  };
  for (const auto& [key, value] : top.entries) {
    // The first key that does not sort before info triggers it: encoding goes ahead of it, nodes
    // behind.
    if (!infoDone && !ByteLess(key, "info")) {
      putInfo();
    }
    PutString(out, key);
    value.EncodeTo(out);
  }
  // Reached when every other key sorts before info, or there are none.
  if (!infoDone) putInfo();
  out += 'e';
  return built;
}

}  // namespace qv::writers
