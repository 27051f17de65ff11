// aria2's control file (<file>.aria2) and input file entries. See docs/formats.md,
// "aria2 control file".
#include <algorithm>

#include "cli.h"
#include "export_writers.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

// aria2's default --piece-length for HTTP/FTP, written into the input file too; its
// blocks inside a piece are 16 KiB.
constexpr uint64_t kHttpPiece = uint64_t{1} << 20;
// A full piece of 1 MiB holds 64 of them, so its block bitfield takes 8 bytes.
constexpr uint64_t kBlock = 16384;

void U16(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}
// Highest byte first, the order every number in the control file has: 0x00100000 becomes 00 10 00
// 00.
void U32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
}
void U64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(v >> s);
}
// The highest bit of a byte stands for the lowest index: bit 10 is 0x20 in byte 1. The string must
// already be long enough, as nothing grows it here.
void SetBit(std::string& bits, uint64_t i) {
  bits[i / 8] = static_cast<char>(static_cast<unsigned char>(bits[i / 8]) | (0x80u >> (i % 8)));
}

// A piece begun but not finished: its index, its real length, which is shorter for the last piece
// of a file, and a bitfield with one bit per 16 KiB block.
struct InFlight {
  uint32_t index = 0, length = 0;
  std::string blocks;
};

// Version 1 (every number big-endian).
std::string ControlFile(const std::string& infoHash, uint64_t pieceLength, uint64_t total,
                        const std::string& bitfield, const std::vector<InFlight>& partial) {
  std::string out;
  U16(out, 1);
  // HTTP downloads pass an empty info-hash, which gives extension 0 and a hash length of 0. The
  // field order is the format, so no line here can change places.
  U32(out, infoHash.empty() ? 0 : 1);  // extension: bit 0, check the info-hash
  U32(out, static_cast<uint32_t>(infoHash.size()));
  out += infoHash;
  U32(out, static_cast<uint32_t>(pieceLength));
  U64(out, total);
  U64(out, 0);  // uploaded
  U32(out, static_cast<uint32_t>(bitfield.size()));
  out += bitfield;
  U32(out, static_cast<uint32_t>(partial.size()));
  for (const InFlight& p : partial) {
    U32(out, p.index);
    U32(out, p.length);
    U32(out, static_cast<uint32_t>(p.blocks.size()));
    out += p.blocks;
  }
  return out;
}

std::string Utf8Of(const fs::path& p) {
  return ToU8(PathU16(p));
}

}  // namespace

ExportPlan PlanAria2Http(const ProvenHttp& http, const WriterSettings& settings,
                         uint64_t& exportedBytes) {
  ExportPlan plan;
  // Cleared first, so that each refusal below reports no exported bytes.
  exportedBytes = 0;
  if (http.urls.empty()) {
    plan.refused = "its context holds no URL";
    return plan;
  }
  if (http.totalSize == 0) {
    plan.refused = "its size is not known, and aria2 keeps progress only against a size";
    return plan;
  }
  // Piece indexes are written as 32-bit numbers, and 2^32 pieces of 1 MiB make 4 PiB.
  if (http.totalSize > (uint64_t{1} << 32) * kHttpPiece) {
    plan.refused = "too large for aria2's control file";
    return plan;
  }
  std::error_code ec;
  const fs::path data = fs::absolute(http.data, ec).lexically_normal();
  if (ec) {
    plan.refused = "the data has no absolute path";
    return plan;
  }
  if (settings.link) {
    plan.notes.push_back("aria2 takes any name for an HTTP/FTP file: no link made");
  }

  // aria2 fetches a partial piece again from its first missing block to the piece's end:
  // only whole pieces and the leading whole blocks of a partial one are kept.
  const uint64_t pieces = (http.totalSize + kHttpPiece - 1) / kHttpPiece;
  // One bit per piece, rounded up to whole bytes: 9 pieces need 2.
  std::string bitfield((pieces + 7) / 8, '\0');
  std::vector<InFlight> partial;
  auto covered = [&](uint64_t from) {  // the end of the received run that holds from
    for (const auto& [b, e] : http.received) {
      if (b <= from && from < e) return e;
    }
    return from;
  };
  // With 1,600,000 bytes received from the start of a 3 MiB file, piece 0 is whole. Piece 1
  // reaches 551,424 bytes in, which is 33 whole blocks or 540,672 bytes, and piece 2 has nothing.
  // That exports 1,589,248 bytes.
  for (uint64_t p = 0; p < pieces; ++p) {
    const uint64_t start = p * kHttpPiece;
    const uint64_t length = std::min(kHttpPiece, http.totalSize - start);
    // How far the data runs unbroken from the piece's first byte, cut at the piece's end. Bytes
    // received after a hole in the piece do not count.
    const uint64_t reach = std::min(covered(start), start + length) - start;
    if (reach == length) {
      SetBit(bitfield, p);
      exportedBytes += length;
      continue;
    }
    const uint64_t blocks = reach / kBlock;
    // With less than one whole block there is nothing to keep, so the piece gets no entry and is
    // fetched anew.
    if (blocks == 0) continue;
    InFlight f;
    f.index = static_cast<uint32_t>(p);
    f.length = static_cast<uint32_t>(length);
    // Sized for all blocks of the piece, not only those held: a last piece of 100,000 bytes has 7
    // blocks and needs 1 byte.
    f.blocks.assign(((length + kBlock - 1) / kBlock + 7) / 8, '\0');
    for (uint64_t b = 0; b < blocks; ++b) SetBit(f.blocks, b);
    exportedBytes += blocks * kBlock;
    partial.push_back(std::move(f));
  }

  // The control file goes beside the data, where aria2 looks for it: a new file there,
  // never one over anything.
  plan.files.push_back({data.native() + fs::path(".aria2").native(),
                        ControlFile({}, kHttpPiece, http.totalSize, bitfield, partial)});
  std::string uris;
  // Addresses on one line separated by tabs are sources of the same file to aria2; on separate
  // lines they would be separate downloads.
  for (const std::string& u : http.urls) uris += (uris.empty() ? "" : "\t") + u;
  // The indented lines are options of the entry above them. The piece length has to agree with
  // kHttpPiece, on which the control file's bitfield is laid out.
  const std::string entry = uris + "\n  dir=" + Utf8Of(data.parent_path()) + "\n  out=" +
                            Utf8Of(data.filename()) + "\n  piece-length=1M\n";
  plan.files.push_back({settings.into / fs::path(data.filename().native() +
                                                 fs::path(".input").native()),
                        entry});
  return plan;
}

ExportPlan PlanAria2Bt(const ProvenBt& bt, const WriterSettings& settings) {
  ExportPlan plan;
  // Must stay the first test: ExportOne calls this with an empty ProvenBt to get just this
  // refusal.
  if (!settings.link) {
    plan.refused =
        "aria2 finds a torrent's files under their own names only: export with --link";
    return plan;
  }
  // The length is written as a 32-bit number, so a larger one would be cut silently.
  if (bt.pieceLength == 0 || bt.pieceLength > UINT32_MAX) {
    plan.refused = "the torrent's piece length does not fit aria2's control file";
    return plan;
  }
  if (!(plan.refused = bt.Obstacle()).empty()) return plan;
  std::error_code ec;
  const fs::path dir = fs::absolute(bt.folder, ec).lexically_normal();
  if (ec) {
    plan.refused = "the torrent's folder has no absolute path";
    return plan;
  }
  // The links go into the torrent's own folder, which the input entry below also names as dir.
  LinkUnderOwnNames(bt, dir, plan);
  // Links may already be in the plan when a later file is refused; Carry looks at the refusal
  // first and makes none of them.
  if (!plan.refused.empty()) return plan;
  std::string bitfield((bt.pieceCount + 7) / 8, '\0');
  for (uint64_t p = 0; p < bt.pieceCount; ++p) {
    if (bt.have[p]) SetBit(bitfield, p);
  }
  // Only whole pieces are stated, so the list of pieces in flight is empty.
  plan.files.push_back({dir / fs::path(ToU16(bt.name + ".aria2")),
                        ControlFile(bt.infoHash, bt.pieceLength, bt.totalLength, bitfield, {})});
  const std::string entry = Utf8Of(fs::absolute(bt.torrentPath, ec)) + "\n  dir=" + Utf8Of(dir) + "\n";
  plan.files.push_back({settings.into / (bt.HexHash() + ".input"), entry});
  return plan;
}

}  // namespace qvtool
