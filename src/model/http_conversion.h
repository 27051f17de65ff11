// Conversion of a parsed HTTP/FTP record into property sections.
//
// Section 1 (kHttpProperties): Url and SecondUrlText from the record's Url and SecondUrlText,
// UnknownText3, UnknownText5 and UnknownText6 empty, UnknownInt4 0, BlockHashes one
// [Index, Hash] item per block hash.
// Section 2: the ten shared properties with TaskType 1, TotalSize FileSize, one FileList
// item [task file name, FileSize], LegacyWord the first of LegacyWords, ReceivedRanges from
// Ranges, VerifiedBytes BlockSize times the hash count, LegacyCounter LegacyCounter and
// SourceRanges in ascending key order. Texts are copied byte for byte.
//
// ImportHttpTask (declared with the context) reads, trims a private copy of the record to
// 4 KiB boundaries and calls ConvertHttpTask.
#pragma once

#include "legacy/http_task_record.h"
#include "model/sections.h"

namespace qv {

class DownloadContext;

bool ConvertHttpTask(DownloadContext& context, const HttpTaskRecord& record);
// Allocates out at its exact size and fills it; true when the section was written whole.
bool BuildHttpSection(SectionBuffer& out, const HttpTaskRecord& record);
// The section-2 values of an HTTP/FTP download, written by BuildCommonSection.
bool BuildHttpCommonSection(const DownloadContext& context, SectionBuffer& out,
                            const HttpTaskRecord& record);
// Trims Ranges and every list of SourceRanges in place; sources left empty are erased.
void TrimHttpRecord(HttpTaskRecord& record);

}  // namespace qv
