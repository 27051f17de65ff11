// The name a Windows file operation hands to the system for a path, shared by the
// operations outside win32_file.cpp so that each reaches the file its caller meant by
// the same rule: the "\\?\" form from 260 units on and for a last name that some Windows
// version reads as a device, after the system's own normalisation; the path as it is
// otherwise. False when no file can have the name (empty, or holding a zero unit).
// Beside it the one loop that writes a whole buffer to a handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"

namespace qv::platform {

bool SystemName(const std::u16string& path, std::wstring& out);

// The move of MoveNoReplaceWithReason without its flush.
MoveOutcome MoveWithoutFlush(const std::u16string& from, const std::u16string& to);
// Flushes a file just renamed into place and its folder, as far as the system lets
// (win32_folder_flush.cpp); a flush the system refuses is skipped.
void FlushMovedFile(const std::u16string& path);

// Writes all size bytes at the handle's file pointer (a HANDLE), in pieces of at most
// 1 GiB, which is what one WriteFile takes; false at the first piece that fails or writes
// nothing.
bool WriteAll(void* handle, const uint8_t* data, size_t size);

}  // namespace qv::platform
