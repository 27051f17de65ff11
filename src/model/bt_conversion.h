// Conversion of a parsed BitTorrent record (.bt.cfg) and its torrent into property
// sections.
//
// Section 1 (kBtProperties): 1 InfoHashHex String (40 upper-case digits), 2 DonePieces
// List of Int (pieces wholly inside one verified range), 3 DoneFiles List of Int (the
// context's CompletedFiles), 4 FileStates List, one item per file that received data:
// List [Int FileIndex, Int FileLength, Int Word, Int ReceivedInFile, String Hash,
// String empty, List of List [Int number, String hash]].
// Section 2: the ten shared properties with TaskType 3, TotalSize from the record, one
// FileList item per torrent file [file name without its folders, Length], LegacyWord
// the header word, ReceivedRanges the verified ranges then the unverified ones,
// VerifiedBytes the bytes of the verified ranges, LegacyCounter 0 and SourceRanges in
// ascending key order.
//
// DoneFiles is worked out before the 4 KiB trimming, everything else after it.
//
// Cost: the completed files are one pass over the files beside the sorted, disjoint
// verified list; trimming and the file states bisect over the files' ends; the done
// pieces are one span per verified range (one pass over the pieces for a list kept out
// of order as read). A conversion is O((files + ranges) log n) plus the bytes it
// writes; it never scans every file for every range. Sections 1 and 2 are each
// allocated once at their exact size, and their lists written straight into them.
//
// File entries are expected as TorrentFile::ReadFiles makes them (Offset the running sum
// of the Lengths). A layout whose byte total does not fit in 64 bits (only a crafted
// torrent with enormous or negative lengths has one) is measured with offsets that stop
// at the largest value instead of wrapping round.
//
// A torrent with a piece length of 0 lists no done pieces: without a piece length no
// piece has a place in the content.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "legacy/bt_task_record.h"
#include "model/sections.h"
#include "torrent/torrent_file.h"

namespace qv {

class DownloadContext;

struct FileState {
  int32_t FileIndex = 0;
  uint64_t FileLength = 0;
  uint64_t Word = 0;
  uint64_t ReceivedInFile = 0;
  std::string Hash;                        // 20 bytes from FileHashes, or empty
  std::map<uint32_t, std::string> Extras;  // FileBlockHashes of this file, by number

  friend bool operator==(const FileState&, const FileState&) = default;
};

using FileStateMap = std::map<int32_t, FileState>;

// Fills CompletedFiles with the Index of every entry that the verified ranges cover
// wholly, in vector order. A zero-length entry counts as covered when a verified range
// starts at or before its offset and ends at or after it.
void MarkCompletedFiles(DownloadContext& context, const TorrentFileList& files,
                        const BtTaskRecord& record);

// Trims the verified, the unverified and every source list to 4 KiB boundaries measured from the
// start of the file each range begins in. A range that begins in no file is kept as it
// is; a range trimmed to nothing is removed, and a source left without ranges erased.
void TrimBtRecord(BtTaskRecord& record, const TorrentFileList& files);

// Indices of the pieces that lie wholly inside one range of verified, ascending.
std::vector<uint64_t> DonePieces(const TorrentInfo& torrent, const ByteRangeList& verified);

// One state per file that the unverified or the verified ranges put bytes into (ranges ending
// beyond the content put none), with the hashes of the record for those files. A file's
// Hash is its element of FileHashes, a filler's zero bytes included; when FileHashes is
// longer than the torrent's file list (an item for an index the torrent does not list),
// only up to the last element read for one of the torrent's files, and empty past it:
// the fillers that item made are no file's hash. The same holds for section 1.
void BuildFileStates(const BtTaskRecord& record, const TorrentInfo& torrent, FileStateMap& states);

// Section 1; true when it was written whole.
bool BuildBtSection(const DownloadContext& context, SectionBuffer& out, const BtTaskRecord& record);
// Section 2 through BuildCommonSection.
bool BuildBtCommonSection(const DownloadContext& context, SectionBuffer& out,
                          const BtTaskRecord& record);
// Builds the three sections and loads them into the context's maps.
bool ConvertBtTask(DownloadContext& context, const BtTaskRecord& record);

}  // namespace qv
