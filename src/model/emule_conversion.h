// Conversion of a parsed eMule record into property sections.
//
// Section 1 (kEmuleProperties): Ed2kLink in UTF-8, FileHash the hash text decoded from
// hexadecimal (16 raw bytes for a well-formed link), RootHash the Hash of the first
// HashVector item or empty, BlockHashes one [Index, Hash] item per HashList entry in
// ascending (Group, Index) order; UnknownText3, UnknownList4, UnknownText6 and
// UnknownList8 empty.
// Section 2: the ten shared properties with TaskType 2, TotalSize FileSize, one FileList
// item [task file name, FileSize], LegacyWord HeaderWord, ReceivedRanges UnverifiedRanges then
// VerifiedRanges, VerifiedBytes the lengths of VerifiedRanges alone, LegacyCounter 0 and
// SourceRanges in the record's order.
//
// ImportEmuleTask (declared with the context) reads the configuration, builds the ed2k
// link from the temporary file's trailer, trims a private copy of the record to 4 KiB
// boundaries and calls ConvertEmuleTask.
#pragma once

#include <cstddef>
#include <string>

#include "base/load_status.h"
#include "legacy/emule_task_record.h"
#include "model/sections.h"

namespace qv {

class DownloadContext;

// Sets the context's Ed2kLink and Ed2kHashText from DownloadFileName of DataPath and the
// trailer of the temporary file (at DataPath, or at MovedDataPath when nothing is at
// DataPath). A failure, with the context unchanged, when the file name is empty, the
// trailer is not valid or its stored size is 0.
LoadStatus BuildEd2kLink(DownloadContext& context);
bool ConvertEmuleTask(DownloadContext& context, const EmuleTaskRecord& record);
// Allocates out at its exact size and fills it; true when the section was written whole.
bool BuildEmuleSection(const DownloadContext& context, SectionBuffer& out,
                       const EmuleTaskRecord& record);
// The section-2 values of an eMule download, written by BuildCommonSection.
bool BuildEmuleCommonSection(const DownloadContext& context, SectionBuffer& out,
                             const EmuleTaskRecord& record);
// Trims VerifiedRanges, UnverifiedRanges and every source's ranges in place, lowering each stored
// count with every range removed; a source left without ranges is removed and SourceCount lowered.
// Stored counts that equalled their lists' lengths still do afterwards.
void TrimEmuleRecord(EmuleTaskRecord& record);
// Pairs of hexadecimal digits (either case, high nibble first) to bytes. Empty for an
// odd length or any other character: there is no partial result.
std::string DecodeHex(const char* text, size_t length);

}  // namespace qv
