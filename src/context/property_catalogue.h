// The vocabulary of context files: what each section holds and, per kind of download,
// the number, name and value shape of every property a legacy conversion writes.
//
// A context file has up to three sections, one per property map (ContextSection). A
// property is named by its section and its number N, counted from 1 as the section
// stores it; its map holds it under key N - 1 (KeyOf), because the section reader
// numbers entries in file order. A section's entries therefore stand in ascending
// number without gaps, and so does each table below.
//
// Value shapes (PropertyInfo::items, the shape of every item of a list):
//   i Int   d Double   s String   r RawData
//   [x]     a List whose every item has shape x ("[x]" may be empty)
//   (xyz)   a List of exactly these items in this order
// An empty items text on a List means the conversions always write it empty.
// The recurring items:
//   range item   (ii)        offset, length
//   file item    (si)        file name in UTF-8, file size
//   source item  (s[(ii)])   source key, its range items
//   block hash   (is)        block index, 20-byte hash
//
// Names are the ones the tool prints. Where nothing is known of a property beyond where
// it sits, its name is Unknown followed by its type and number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/task_kind.h"
#include "context/property_value.h"

namespace qv {

// The sections of a context file, which are also the indices of the property maps.
enum ContextSection : uint8_t {
  // Must be present in every context file; a conversion writes it empty.
  kSectionUnknown0 = 0,
  // The properties of the download's own kind: HttpProperty, EmuleProperty or
  // BtProperty, chosen by the TaskType of the common section.
  kSectionOfKind = 1,
  // The properties every kind of download shares (CommonProperty).
  kSectionCommon = 2,
};
inline constexpr size_t kSectionCount = 3;

// The map key of property number N.
constexpr uint16_t KeyOf(uint16_t number) {
  return static_cast<uint16_t>(number - 1);
}

// Section 2 of every download.
struct CommonProperty {
  enum Number : uint16_t {
    kTaskType = 1,         // 1 HTTP/FTP, 2 eMule, 3 BitTorrent
    kTotalSize = 2,        // bytes of the whole download
    kFileList = 3,         // file items: one for HTTP/FTP and eMule, one per torrent file
    kLegacyWord = 4,       // a 32-bit word of the legacy record, zero-extended
    kReceivedBytes = 5,    // sum of the lengths in ReceivedRanges
    kReceivedRanges = 6,   // range items
    kDownloadedBytes = 7,  // the same as ReceivedBytes after a conversion
    kVerifiedBytes = 8,    // bytes the legacy record counts as verified
    kLegacyCounter = 9,    // a 64-bit value of the HTTP/FTP record; 0 for the others
    kSourceRanges = 10,    // source items
  };
};

// Section 1 of an HTTP/FTP download.
struct HttpProperty {
  enum Number : uint16_t {
    kUrl = 1,            // the download URL, bytes as the legacy file stored them
    kSecondUrlText = 2,  // the second text of the legacy file's URL block
    kUnknownText3 = 3,   // empty after a conversion
    kUnknownInt4 = 4,    // 0 after a conversion
    kUnknownText5 = 5,   // empty after a conversion
    kUnknownText6 = 6,   // empty after a conversion
    kBlockHashes = 7,    // block hashes
    // Only the current engine writes these two; the exports report them.
    kHttpFlags = 9,  // Int flag word; bit 4 is reported
    kHttpText = 17,  // String
  };
};

// Section 1 of an eMule download.
struct EmuleProperty {
  enum Number : uint16_t {
    kEd2kLink = 1,      // the ed2k link in UTF-8
    kFileHash = 2,      // the 16-byte ed2k file hash (empty when the hash text was bad)
    kUnknownText3 = 3,  // empty after a conversion
    kUnknownList4 = 4,  // empty after a conversion
    kRootHash = 5,      // a 20-byte hash, or empty
    kUnknownText6 = 6,  // empty after a conversion
    kBlockHashes = 7,   // block hashes in (group, index) order; the group is not kept
    kUnknownList8 = 8,  // empty after a conversion
  };
};

// Section 1 of a BitTorrent download.
struct BtProperty {
  enum Number : uint16_t {
    kInfoHashHex = 1,  // the info-hash as 40 upper-case hexadecimal digits
    kDonePieces = 2,   // indices of the pieces already complete
    kDoneFiles = 3,    // indices of the torrent files already complete
    // One item per file that received data: file index, file length, LegacyWord, bytes
    // received in the file, 20-byte file hash or empty, an empty text, and the file's
    // kept block hashes as (number, hash).
    kFileStates = 4,
  };
};

// One property as a conversion writes it.
struct PropertyInfo {
  uint16_t number;
  const char* name;
  ValueType type;
  std::string_view items;  // lists only: the shape of every item (see the top)
};

inline constexpr PropertyInfo kCommonProperties[] = {
    {CommonProperty::kTaskType, "TaskType", kValueInt, ""},
    {CommonProperty::kTotalSize, "TotalSize", kValueInt, ""},
    {CommonProperty::kFileList, "FileList", kValueList, "(si)"},
    {CommonProperty::kLegacyWord, "LegacyWord", kValueInt, ""},
    {CommonProperty::kReceivedBytes, "ReceivedBytes", kValueInt, ""},
    {CommonProperty::kReceivedRanges, "ReceivedRanges", kValueList, "(ii)"},
    {CommonProperty::kDownloadedBytes, "DownloadedBytes", kValueInt, ""},
    {CommonProperty::kVerifiedBytes, "VerifiedBytes", kValueInt, ""},
    {CommonProperty::kLegacyCounter, "LegacyCounter", kValueInt, ""},
    {CommonProperty::kSourceRanges, "SourceRanges", kValueList, "(s[(ii)])"},
};

inline constexpr PropertyInfo kHttpProperties[] = {
    {HttpProperty::kUrl, "Url", kValueString, ""},
    {HttpProperty::kSecondUrlText, "SecondUrlText", kValueString, ""},
    {HttpProperty::kUnknownText3, "UnknownText3", kValueString, ""},
    {HttpProperty::kUnknownInt4, "UnknownInt4", kValueInt, ""},
    {HttpProperty::kUnknownText5, "UnknownText5", kValueString, ""},
    {HttpProperty::kUnknownText6, "UnknownText6", kValueString, ""},
    {HttpProperty::kBlockHashes, "BlockHashes", kValueList, "(is)"},
};

inline constexpr PropertyInfo kEmuleProperties[] = {
    {EmuleProperty::kEd2kLink, "Ed2kLink", kValueString, ""},
    {EmuleProperty::kFileHash, "FileHash", kValueString, ""},
    {EmuleProperty::kUnknownText3, "UnknownText3", kValueString, ""},
    {EmuleProperty::kUnknownList4, "UnknownList4", kValueList, ""},
    {EmuleProperty::kRootHash, "RootHash", kValueString, ""},
    {EmuleProperty::kUnknownText6, "UnknownText6", kValueString, ""},
    {EmuleProperty::kBlockHashes, "BlockHashes", kValueList, "(is)"},
    {EmuleProperty::kUnknownList8, "UnknownList8", kValueList, ""},
};

inline constexpr PropertyInfo kBtProperties[] = {
    {BtProperty::kInfoHashHex, "InfoHashHex", kValueString, ""},
    {BtProperty::kDonePieces, "DonePieces", kValueList, "i"},
    {BtProperty::kDoneFiles, "DoneFiles", kValueList, "i"},
    {BtProperty::kFileStates, "FileStates", kValueList, "(iiiiss[(is)])"},
};

// The properties a conversion writes into section for a download of kind; empty for
// section 0, for an unknown kind in section 1, and for a section beyond the last.
constexpr std::span<const PropertyInfo> PropertiesOf(size_t section, uint32_t kind) {
  if (section == kSectionCommon) return kCommonProperties;
  if (section != kSectionOfKind) return {};
  switch (kind) {
    case kKindHttp:
      return kHttpProperties;
    case kKindEmule:
      return kEmuleProperties;
    case kKindBt:
      return kBtProperties;
    default:
      return {};
  }
}

// The property number of that section and kind, or null when a conversion writes none.
constexpr const PropertyInfo* FindProperty(size_t section, uint32_t kind, uint32_t number) {
  const std::span<const PropertyInfo> table = PropertiesOf(section, kind);
  return number >= 1 && number <= table.size() ? &table[number - 1] : nullptr;
}

namespace catalogue_detail {
constexpr bool NumberedInOrder(std::span<const PropertyInfo> table) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].number != i + 1) return false;
  }
  return true;
}
}  // namespace catalogue_detail

// FindProperty indexes the tables by number, and the section reader keys entries by
// their position: a table out of order would name the wrong property.
static_assert(catalogue_detail::NumberedInOrder(kCommonProperties));
static_assert(catalogue_detail::NumberedInOrder(kHttpProperties));
static_assert(catalogue_detail::NumberedInOrder(kEmuleProperties));
static_assert(catalogue_detail::NumberedInOrder(kBtProperties));

}  // namespace qv
