// The names of the library's own short-lived files, which a durable write and a move that
// copies put beside their target, and the random source that makes the unforeseeable
// ones. Their form is fixed: programs that look at a folder the library wrote (the tool's
// scan, the tests) tell them from a download's files by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::platform {

// Our own short-lived files. A durable write, and a move that has to copy, first write a
// temporary file in the target's folder, named ".qvtmp-" + sixteen hexadecimal digits of
// a 64-bit hash of the target's name + "-" + a slot digit (0 to kTemporarySlots - 1), for
// example ".qvtmp-0a1b2c3d4e5f6071-0": 25 units, so it fits wherever a name fits, it has
// no suffix that any reader of the library looks for, and it tells which target it was
// for (in a folder of n names, two share a hash with a chance of about n * n / 2^65).
// A taken slot (a file in use, or anything that is not ours) is passed over for the next.
// When every slot is taken (another user may have filled them: the names are
// predictable), the file gets a name nobody can foresee instead: the same prefix, "-" and
// sixteen hexadecimal digits from the system's random source (RandomTemporaryName).
// A process killed during the write leaves such a file behind; the next write or move into
// the same target removes it, but only a regular file of exactly that name that no write
// in progress holds (on POSIX also: owned by the same user, not a symbolic link, and only
// where the file system has locks: without them no one can tell an abandoned file from one
// in use, and nothing is removed). A leftover with a random part is looked for (by listing
// the folder) only when every slot is taken, or when the target has a second name that no
// slot holds.
inline constexpr unsigned kTemporarySlots = 8;
std::u16string TemporaryName(const std::u16string& targetName, unsigned slot);
std::u16string RandomTemporaryName(const std::u16string& targetName, uint64_t random);
// True when name is one of the temporary names of targetName, of either form.
bool IsTemporaryNameOf(const std::u16string& name, const std::u16string& targetName);

// Fills out with bytes from the system's random source (getrandom, or /dev/urandom where
// that is missing; RtlGenRandom on Windows). False when none can be had.
bool RandomBytes(void* out, size_t size);

}  // namespace qv::platform
