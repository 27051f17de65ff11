/*
 * Prints what a single context file, legacy configuration or torrent holds, as text or as JSON.
 * RunInspect chooses the reader by the file's name or its first six bytes and returns that
 * reader's exit code. A context file is decoded directly, while a legacy configuration first goes
 * through the import for its kind; both end in a DownloadContext, which MapsJson or PrintMaps then
 * walks value by value. Torrents take a path of their own and touch no property maps. Errors go
 * out through PrintError with a usage exit code.
 */
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "api/task_files.h"
#include "base/byte_buffer.h"
#include "base/download_names.h"
#include "base/task_kind.h"
#include "cli.h"
#include "context/context_file.h"
#include "context/property_catalogue.h"
#include "context/property_value.h"
#include "model/download_context.h"
#include "output.h"
#include "platform/files.h"
#include "text/text.h"
#include "torrent/torrent_file.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// Names of the properties a conversion produces, by map and number.
const char* PropertyName(size_t map, uint32_t type, uint32_t number) {
  // Null when the catalogue has no entry for this map, task type and number; callers must test it
  // before they build a string from it.
  const qv::PropertyInfo* info = qv::FindProperty(map, type, number);
  return info ? info->name : nullptr;
}

std::string Hex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give table indices 8 to 15 after the
  // shift, not negative ones. Byte 0xA5 becomes "a5".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Decides whether a string can be shown as it is or must be shown as hex. The empty string has to
// be accepted first, because the next test takes an empty conversion result as a sign of bad
// UTF-8. Control characters count as binary, so even a tab or a newline sends the whole string to
// hex.
bool IsText(const std::string& s) {
  if (s.empty()) return true;
  if (qv::Utf8ToUtf16(s).empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool IsRange(const qv::PropertyValue& v) {
  // GetAt gives null past the end, so the third test is what limits the list to exactly two items.
  return v.TypeCode == qv::kValueList && v.GetAt(0) && v.GetAt(1) && !v.GetAt(2) &&
         v.GetAt(0)->TypeCode == qv::kValueInt && v.GetAt(1)->TypeCode == qv::kValueInt;
}

// Byte ranges (offset, length) appear inside the range lists only (ReceivedRanges, and
// each source's list in SourceRanges); a two-number list elsewhere (two piece indices)
// is no range.
bool HoldsByteRanges(const std::string& name) {
  return name.size() >= 6 && name.compare(name.size() - 6, 6, "Ranges") == 0;
}

// A list of piece indices as runs: "0-9, 12, 15-20".
bool PieceRuns(const qv::PropertyValue& v, std::string& runs, uint32_t& count) {
  if (v.TypeCode != qv::kValueList) return false;
  runs.clear();
  // The count is both the loop's index and the result. When an item is not an integer the function
  // returns false with runs and count half filled, so callers use them only on true.
  count = 0;
  int64_t first = 0, last = 0;
  auto flush = [&] {
    if (!runs.empty()) runs += ", ";
    runs += std::to_string(first);
    if (last != first) runs += "-" + std::to_string(last);
  };
  for (; const qv::PropertyValue* item = v.GetAt(count); ++count) {
    if (item->TypeCode != qv::kValueInt) return false;
    const int64_t n = item->GetInt();
    // Only a number exactly one above the last extends the run; a gap, a repeat or a step back
    // starts a new one. The items 0, 1, 2, 5 give "0-2, 5".
    if (count > 0 && n == last + 1) {
      last = n;
      continue;
    }
    if (count > 0) flush();
    first = last = n;
  }
  // The last run is still open when the loop ends. An empty list has none, and leaves the text
  // empty with a count of 0.
  if (count > 0) flush();
  return true;
}

bool IsSizeName(const std::string& name) {
  return name == "TotalSize" || name == "ReceivedBytes" || name == "DownloadedBytes" ||
         name == "VerifiedBytes";
}

// Converts a value recursively. The inRanges flag is handed down unchanged, so pairs nested a
// level deeper, as in a list per source, are still recognised as ranges. Bytes that are not text
// become an object with a "hex" key, which keeps them apart from real strings, and an unknown type
// code becomes null.
json ValueJson(const qv::PropertyValue& v, bool inRanges) {
  switch (v.TypeCode) {
    case qv::kValueInt:
      return v.GetInt();
    case qv::kValueDouble:
      return v.GetDouble();
    case qv::kValueString: {
      std::string s = v.GetString();
      if (IsText(s)) return s;
      return {{"hex", Hex(s)}};
    }
    case qv::kValueRawData:
      return {{"hex", Hex(v.GetRawData())}};
    case qv::kValueList: {
      if (inRanges && IsRange(v)) {
        int64_t off = v.GetAt(0)->GetInt(), len = v.GetAt(1)->GetInt();
        // The end is exclusive: offset 100 with length 50 gives end 150.
        return {{"offset", off}, {"length", len}, {"end", off + len}};
      }
      json items = json::array();
      for (uint32_t i = 0; qv::PropertyValue* item = v.GetAt(i); ++i) {
        items.push_back(ValueJson(*item, inRanges));
      }
      return items;
    }
    default:
      return nullptr;
  }
}

// Writes one value after a label the caller has already printed, and each branch finishes its own
// line. The name selects special forms for sizes and piece lists.
void PrintValue(std::ostream& out, const qv::PropertyValue& v, const std::string& name, int indent,
                bool inRanges) {
  std::string pad(static_cast<size_t>(indent), ' ');
  switch (v.TypeCode) {
    case qv::kValueInt:
      out << v.GetInt();
      if (IsSizeName(name)) out << " (" << HumanSize(v.GetInt()) << ")";
      out << "\n";
      return;
    case qv::kValueDouble:
      out << v.GetDouble() << "\n";
      return;
    case qv::kValueString: {
      std::string s = v.GetString();
      if (IsText(s))
        out << '"' << s << "\"\n";
      else
        out << "hex " << Hex(s) << " (" << s.size() << " bytes)\n";
      return;
    }
    case qv::kValueRawData:
      out << "raw " << Hex(v.GetRawData()) << "\n";
      return;
    case qv::kValueList: {
      if (inRanges && IsRange(v)) {
        int64_t off = v.GetAt(0)->GetInt(), len = v.GetAt(1)->GetInt();
        // Both ends said in words: "0-299008" would read as an inclusive range.
        out << "bytes " << off << " to " << off + len << " (exclusive; " << HumanSize(len)
            << ")\n";
        return;
      }
      std::string runs;
      uint32_t pieces = 0;
      // A list with anything but integers in it makes PieceRuns fail, and is then printed item by
      // item below.
      if (name == "DonePieces" && PieceRuns(v, runs, pieces)) {
        out << pieces << " piece" << (pieces == 1 ? "" : "s") << (pieces ? ": " : "") << runs
            << "\n";
        return;
      }
      // Counted beforehand because the header with the number comes before the items.
      uint32_t count = 0;
      while (v.GetAt(count)) ++count;
      out << "list of " << count << "\n";
      for (uint32_t i = 0; i < count; ++i) {
        out << pad << "  [" << i << "] ";
        // Items get an empty name, so the size and piece forms apply to the property itself and
        // not to what is nested in it. Each level indents by two more: a property's items start at
        // column 4, their own items at column 6.
        PrintValue(out, *v.GetAt(i), "", indent + 2, inRanges);
      }
      return;
    }
    default:
      out << "?\n";
  }
}

json MapsJson(const qv::DownloadContext& ctx) {
  uint32_t type = ctx.GetTaskType();
  json maps = json::array();
  for (size_t m = 0; m < qv::kSectionCount; ++m) {
    json props = json::array();
    for (const auto& [key, value] : ctx.Image.Maps[m]) {
      const char* name = PropertyName(m, type, key + 1u);
      // Maps are keyed one below the property number, so key 0 is shown as number 1. A property
      // without a catalogue name is still listed, with an empty name.
      props.push_back({{"number", key + 1},
                       {"name", name ? name : ""},
                       {"value", ValueJson(*value, name && HoldsByteRanges(name))}});
    }
    maps.push_back({{"map", m}, {"properties", props}});
  }
  return maps;
}

void PrintMaps(std::ostream& out, const qv::DownloadContext& ctx) {
  uint32_t type = ctx.GetTaskType();
  out << "task type: " << TypeName(type) << " (" << type << ")\n";
  for (size_t m = 0; m < qv::kSectionCount; ++m) {
    out << "map " << m << ": " << ctx.Image.Maps[m].size() << " propert"
        << (ctx.Image.Maps[m].size() == 1 ? "y" : "ies") << "\n";
    for (const auto& [key, value] : ctx.Image.Maps[m]) {
      const char* name = PropertyName(m, type, key + 1u);
      out << "  " << key + 1 << " " << (name ? name : "?") << ": ";
      // The null test must stay before HoldsByteRanges, which would otherwise build a string from
      // a null pointer.
      PrintValue(out, *value, name ? name : "", 2, name && HoldsByteRanges(name));
    }
  }
}

int InspectContext(const fs::path& file, const std::vector<uint8_t>& bytes, bool asJson) {
  qv::DownloadContext ctx(u"", file.u16string(), u"");
  qv::ByteBuffer cursor(bytes.data(), static_cast<uint32_t>(bytes.size()));
  const qv::LoadStatus status = qv::StatusOf(qv::LoadContextImage(ctx.Image, cursor));
  if (!status.ok()) {
    PrintError(file.string(), "cannot decode context file of " + std::to_string(bytes.size()) +
                                  " bytes: " + qv::Describe(status));
    return kExitUsage;
  }
  const std::array<uint8_t, 16>& stored = ctx.Image.Digest();
  std::string digest(stored.begin(), stored.end());
  if (asJson) {
    json j = {{"file", ToU8(file.u16string())},
              {"kind", "context"},
              {"bodyLength", ctx.Image.BodyLength},
              {"sectionFlags", ctx.Image.SectionFlags},
              {"digest", Hex(digest)},
              {"taskType", ctx.GetTaskType()},
              {"maps", MapsJson(ctx)}};
    // With its default handler the JSON library throws on invalid UTF-8; the replace handler puts
    // a substitute character there and the output still appears.
    std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    std::cout << "context file " << file.string() << "\n"
              << "body: " << ctx.Image.BodyLength << " bytes, section flags "
              << ctx.Image.SectionFlags << ", MD5 " << Hex(digest) << "\n";
    PrintMaps(std::cout, ctx);
  }
  return 0;
}

int InspectLegacy(const fs::path& file, const std::vector<uint8_t>& bytes, uint32_t kind,
                  const fs::path& torrent, bool asJson) {
  // The conversion a migration runs: its maps are what a migration would write, and a
  // broken file says where it stops as the migration's reason does.
  // The temporary file is named after the configuration, as a migration names it: the
  // eMule conversion reads its trailer, the HTTP/FTP one takes the file name from it.
  std::u16string temp;
  const std::u16string cfg = file.u16string();
  const qv::KindSuffixes& names = qv::SuffixesOf(kind);
  // What the configuration's suffix adds to the temporary one (".cfg").
  const size_t added = names.legacyConfig.size() - names.legacyTemp.size();
  // Cuts the added ending off, so "a.emule.np.cfg" gives "a.emule.np". The size test keeps the
  // subtraction from wrapping on a short path. For BitTorrent the name stays empty, which also
  // skips the moved path below.
  if (kind != qv::kKindBt && cfg.size() > added) temp = cfg.substr(0, cfg.size() - added);
  qv::DownloadContext ctx(temp, cfg, torrent.u16string());
  // A stopped migration may already have moved the temporary file to its current name.
  if (!temp.empty()) ctx.MovedDataPath = qv::TaskFiles{temp, {}}.NewTempPath();
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  const size_t ticket = BeginLibraryCall(file.string());
  const qv::LoadStatus status =
      kind == qv::kKindHttp    ? qv::ImportHttpTask(ctx, bytes.data(), size)
      : kind == qv::kKindEmule ? qv::ImportEmuleTask(ctx, bytes.data(), size)
                               : qv::ImportBtTask(ctx, bytes.data(), size);
  // Ends the capture before the status is looked at, so that none of the error returns below
  // leaves it open.
  const std::string printed = EndLibraryCall(ticket);
  if (!printed.empty()) PrintError(file.string(), "library output: " + LibraryText(printed));
  if (!status.ok()) {
    // The order of these tests matters: a status that names a file is reported by that file first,
    // the torrent apart from the rest. Then come the two rules that mean the configuration itself
    // was read, and only what remains is reported as a decoding failure.
    if (!status.File.empty() && status.File == ctx.TorrentPath) {
      PrintError(torrent.string(), "cannot load the torrent: " + qv::Describe(status));
    } else if (!status.File.empty()) {
      PrintError(file.string(), "read, but the conversion failed: " + FailureText(status));
    } else if (status.Rule == qv::kNoTorrentGiven) {
      PrintError(file.string(), "read; give --torrent FILE to see its conversion");
    } else if (status.Rule == qv::kSectionsDoNotLoad) {
      PrintError(file.string(), "read, but the conversion failed");
    } else {
      PrintError(file.string(), "cannot decode legacy configuration of " +
                                    std::to_string(bytes.size()) + " bytes: " +
                                    qv::Describe(status));
    }
    return kExitUsage;
  }
  if (asJson) {
    json j = {{"file", ToU8(file.u16string())},
              {"kind", "legacy"},
              {"taskType", ctx.GetTaskType()},
              {"size", bytes.size()},
              {"maps", MapsJson(ctx)}};
    std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    std::cout << "legacy configuration " << file.string() << " (" << bytes.size()
              << " bytes), converted:\n";
    PrintMaps(std::cout, ctx);
  }
  return 0;
}

int InspectTorrent(const fs::path& file, bool asJson) {
  qv::TorrentFile t;
  qv::TorrentInfo info;
  if (!t.Load(file.u16string())) {
    PrintError(file.string(), "cannot decode torrent: " + qv::Describe(t.LoadFailure()));
    return kExitUsage;
  }
  // A torrent that loads but does not pass is still printed with whatever was read, marked as not
  // valid, and the exit code at the end reports it.
  bool valid = t.ReadAll(info);
  if (asJson) {
    json files = json::array();
    for (const qv::TorrentFileEntry& e : info.Files) {
      files.push_back({{"index", e.Index},
                       {"path", e.Path()},
                       {"offset", e.Offset},
                       {"length", e.Length},
                       {"pad", e.Pad}});
    }
    json j = {{"file", ToU8(file.u16string())},
              {"kind", "torrent"},
              {"valid", valid},
              {"name", info.Name},
              {"infoHash", qv::HexUpper(info.InfoHash)},
              {"pieceLength", info.PieceLength},
              {"totalLength", info.TotalLength},
              {"private", info.IsPrivate},
              {"trackers", info.Trackers},
              {"webSeeds", info.WebSeeds},
              {"files", files}};
    std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    std::cout << "torrent " << file.string()
              << (valid ? "" : std::string(" (not valid: ") + qv::WhyNotValid(info) + ")") << "\n"
              << "name: " << TextField(info.Name) << "\n"
              << "info-hash: " << qv::HexUpper(info.InfoHash) << "\n"
              << "piece length: " << info.PieceLength << " ("
              << HumanSize(static_cast<int64_t>(info.PieceLength)) << ")\n"
              << "total: " << info.TotalLength << " ("
              << HumanSize(static_cast<int64_t>(info.TotalLength)) << ")\n";
    for (const std::string& tr : info.Trackers) std::cout << "tracker: " << tr << "\n";
    std::cout << info.Files.size() << " file(s)\n";
    for (const qv::TorrentFileEntry& e : info.Files) {
      std::cout << "  [" << e.Index << "] " << TextField(e.Path()) << "  " << e.Length << " ("
                << HumanSize(static_cast<int64_t>(e.Length)) << ") at " << e.Offset
                << (e.Pad ? "  (pad file: zeros, never on disk)" : "") << "\n";
    }
  }
  return valid ? 0 : kExitUsage;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a name shorter than the
  // suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int RunInspect(const InspectOptions& options) {
  // In the platform's own spelling, as a scan finds it: the file name of a download is
  // what follows the last separator of that spelling.
  fs::path file = ArgumentPath(options.file);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    // Looks at the link itself and not its target, so a dangling link is reported as not a regular
    // file instead of not found.
    if (!fs::exists(fs::symlink_status(file, ec))) {
      PrintNotFound(options.file);
    } else {
      PrintError(TextField(options.file), "not a regular file");
    }
    return kExitUsage;
  }
  std::string name = file.filename().string();
  // Decided by name alone and before the read below, since InspectTorrent loads the file from its
  // path.
  if (EndsWith(name, ToU8(std::u16string(qv::kTorrentSuffix))))
    return InspectTorrent(file, options.json);

  std::vector<uint8_t> bytes;
  if (!qv::platform::ReadWholeFile(file.u16string(), bytes)) {
    PrintError(options.file, "empty or unreadable");
    return kExitUsage;
  }
  // The size test guards the comparison, which reads six bytes without checking.
  bool magic = bytes.size() >= 6 && std::equal(bytes.begin(), bytes.begin() + 6, "QDLCTX");
  const auto endsWith = [&](std::u16string_view suffix) {
    return EndsWith(name, ToU8(std::u16string(suffix)));
  };
  const uint32_t kinds[] = {qv::kKindEmule, qv::kKindBt, qv::kKindHttp};
  bool context = magic;
  // Either sign is enough. A renamed context file is known by its first bytes, and one with a
  // damaged start by its suffix, so that it gets the decoder's own error and not "unknown kind of
  // file".
  for (uint32_t kind : kinds) context = context || endsWith(qv::SuffixesOf(kind).currentConfig);
  if (context) return InspectContext(file, bytes, options.json);
  fs::path torrent = ArgumentPath(options.torrent);
  // By the whole legacy suffix and in this order: ".emule.np.cfg" ends with ".np.cfg" too.
  for (uint32_t kind : kinds) {
    if (endsWith(qv::Dotted(u"", qv::SuffixesOf(kind).legacyConfig))) {
      return InspectLegacy(file, bytes, kind, torrent, options.json);
    }
  }
  PrintError(options.file,
             "unknown kind of file (expected a context file, legacy configuration or .torrent)");
  return kExitUsage;
}

}  // namespace qvtool
