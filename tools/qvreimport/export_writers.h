// The proven state of one migrated download, and the writers that turn it into an open
// client's resume files. Each writer only plans: it names the files to create (and the
// hard links to make) with their bytes; the export puts them on disk, never over a file
// that is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/download_names.h"
#include "base/utf.h"

#include "verify_checks.h"

namespace qvtool {

// A torrent's file, where the migrated download keeps its data.
struct ProvenBtFile {
  std::string path;            // the torrent's path of it, components joined by '/'
  std::filesystem::path data;  // the temporary file that holds it
  uint64_t offset = 0, length = 0;
  bool present = false;  // a regular file is there
  bool absent = false;   // nothing at all is there: a client may create it
  uint64_t sizeOnDisk = 0;
  // The name a client is told to keep it under, relative to the torrent's folder.
  std::string Mapped() const {
    return path + qv::Utf16ToUtf8(qv::BtTempName(u"", qv::TempForm::kCurrent));
  }
};

// A BitTorrent download after its check: which pieces hold on disk now.
struct ProvenBt {
  std::filesystem::path torrentPath;
  std::filesystem::path folder;  // the .torrent's folder: the files' paths start there
  std::string torrentBytes;      // the .torrent as it stands
  size_t infoStart = 0, infoLength = 0;  // the info dictionary's encoding in torrentBytes
  std::string infoHash;                  // 20 raw bytes
  std::string name;                      // the torrent's name (raw bytes of "name")
  bool multiFile = false;
  uint64_t pieceLength = 0, totalLength = 0, pieceCount = 0;
  std::vector<ProvenBtFile> files;
  std::vector<bool> have;  // claimed done and its SHA-1 holds on disk
  uint64_t Have() const;
  std::string InfoBytes() const { return torrentBytes.substr(infoStart, infoLength); }
  std::string HexHash() const;  // lower-case
  // The file's path as the client lays the torrent out under its save path: under the
  // torrent's name for a torrent of several files.
  std::string ClientPath(const ProvenBtFile& f) const;
  // Empty when a client can be pointed at every file's place: each one's data is there
  // as a regular file, or nothing at all stands there yet; else what is in the way.
  std::string Obstacle() const;
};

// The files a client is to find under its own names, hard links to the data made
// beside them (the plan's links), for --link; in plan.refused, what stands in the way.
// Refused when a file never started already has something at its own name.
struct ExportPlan;
void LinkUnderOwnNames(const ProvenBt& bt, const std::filesystem::path& savePath,
                       ExportPlan& plan);
// Without --link: every file's name for the client, relative to the torrent's folder,
// with a note in the plan. With --link: the links, and an empty list.
std::vector<std::string> ClientNames(const ProvenBt& bt, const std::filesystem::path& savePath,
                                     bool link, ExportPlan& plan);

// Reads the .torrent of a checked BitTorrent download and combines it with the check's
// verdicts. False (with why) when the torrent cannot be read as the check read it.
bool ProveBt(const DownloadCheck& check, ProvenBt& out, std::string& why);

// An HTTP/FTP or eMule download: what its context says it received, cut to the data on
// disk.
struct ProvenHttp {
  std::filesystem::path data;  // the temporary file
  std::vector<std::string> urls;
  std::string name;      // the file's name (UTF-8)
  std::string fileHash;  // eMule: the 16-byte ed2k hash, when the context holds one
  uint64_t totalSize = 0;  // 0: not known
  // Received ranges [begin, end), merged, in order, inside the file on disk and the
  // total size.
  std::vector<std::pair<uint64_t, uint64_t>> received;
  uint64_t claimedBytes = 0;  // all the context claims, before the cut
};

// Loads the context of a checked HTTP/FTP or eMule download (reading only).
bool ProveHttp(const DownloadCheck& check, const std::u16string& configDir, ProvenHttp& out,
               std::string& why);

struct PlannedFile {
  PlannedFile(std::filesystem::path p, std::string b, std::filesystem::path from = {},
              size_t at = 0)
      : path(std::move(p)), bytes(std::move(b)), stampFrom(std::move(from)), stampAt(at) {}
  std::filesystem::path path;
  std::string bytes;
  // Not empty: the 4 bytes at stampAt become the modification time (seconds since 1970,
  // little-endian) of this file once it stands there.
  std::filesystem::path stampFrom;
  size_t stampAt = 0;
};
// The first length bytes of from, copied to a new file: where a client would change the
// file it is given (aMule cuts a .part to its size), a link would change the download's.
struct PlannedCopy {
  std::filesystem::path from, to;
  uint64_t length = 0;
};
struct PlannedLink {
  std::filesystem::path from;  // the download's data
  std::filesystem::path to;    // the new name the client wants
};
struct ExportPlan {
  std::vector<PlannedLink> links;  // made before the files
  std::vector<PlannedCopy> copies;  // made after the links
  std::vector<PlannedFile> files;
  std::vector<std::string> notes;
  std::string refused;  // not empty: nothing can be exported, and why
};

struct WriterSettings {
  std::filesystem::path into;
  bool link = false;
};

// libtorrent's resume file; with qbittorrent, qBittorrent's .fastresume and .torrent.
ExportPlan PlanLibtorrent(const ProvenBt& bt, const WriterSettings& settings, bool qbittorrent);
// aria2: its control file beside the data and an input file (-i) in the export's folder.
ExportPlan PlanAria2Http(const ProvenHttp& http, const WriterSettings& settings,
                         uint64_t& exportedBytes);
ExportPlan PlanAria2Bt(const ProvenBt& bt, const WriterSettings& settings);
// aMule: Temp/NNN.part (a hard link to the data) and Temp/NNN.part.met in its
// configuration folder.
ExportPlan PlanAmule(const ProvenHttp& file, const WriterSettings& settings);
// Transmission's .torrent and .resume under its configuration folder.
ExportPlan PlanTransmission(const ProvenBt& bt, const WriterSettings& settings);

}  // namespace qvtool
