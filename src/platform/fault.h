// The fault seam: a counter that every file operation consults, so that tests can fail or
// act at an exact step of a migration. Only tests arm it; unarmed, no operation fails by it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::platform::fault {

// Arms the seam: the n-th file operation from now (1-based) fails; 0 disarms.
void FailAt(uint64_t n);
// File operations consulted since the seam was last armed or reset.
uint64_t Count();
void Reset();
// Called by every file operation; true when this one must fail. The copy of a move
// across volumes consults it at each of its steps: opening the source, creating the
// temporary file, each block written, its flush, putting it in place, the folder's flush
// and removing the source.
bool ShouldFail();
// Test hook: the n-th file operation from now (1-based, counted as FailAt counts; arming
// it restarts the count and disarms FailAt) calls hook(arg) and goes on without failing;
// 0 or a null hook disarms. Tests use it to act at an exact step of a copy, as another
// program would.
void RunAt(uint64_t n, void (*hook)(void*), void* arg);
// Makes every move take the road of a move across volumes (copy, flush, put in place,
// remove the source), so that tests reach it on one file system.
void ForceCopyFallback(bool on);
bool CopyFallbackForced();
// Windows: every entry whose last name is exactly name (64 units at most) reads as a
// reparse point with this tag wherever the tag decides (what lies at a name, the source
// of a copy), so that tests reach the tags of filters that the file system at hand
// cannot make (deduplication, compression, cloud files). An empty name ends it. False
// when the name is too long. Not consulted on POSIX.
bool SupplyReparseTag(const std::u16string& name, uint32_t tag);
bool SuppliedReparseTag(std::u16string_view name, uint32_t& tag);
// Makes every lock of a temporary file fail as on a file system without locks (ENOLCK
// on POSIX; nothing changes on Windows, where holding a file open is its lock).
void ForceNoLocks(bool on);
bool NoLocksForced();

}  // namespace qv::platform::fault
