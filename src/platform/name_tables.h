// The two tables the Windows file operations decide by: which reparse tags mark a link
// and which mark data, and which names some Windows version reads as a device. Both are
// pure rules, built on every system so that their tests run everywhere; only the
// Windows file operations use them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv::platform {

// ---- reparse tags ---------------------------------------------------------------------
//
// A file with FILE_ATTRIBUTE_REPARSE_POINT carries a 32-bit tag (FindFirstFileW's
// dwReserved0, GetFileInformationByHandleEx's FileAttributeTagInfo). Bit 29 of the tag,
// the name-surrogate bit, says that the entry stands for another named entity: symbolic
// links, junctions (mount points) and their kin. Without it the entry is the file itself,
// its data kept by a filter: deduplicated, WOF-compressed, cloud placeholders, HSM. A
// few tags without the bit are still no data of a file: the special files of WSL (a
// socket, a FIFO, a device) and app execution aliases, whose content is only a reparse
// buffer that no reader can read.
enum class ReparseKind {
  kLink,     // a name surrogate: neither followed nor moved as data
  kSpecial,  // not a surrogate, but a socket, FIFO, device or alias: not data either
  kData,     // the file itself: read, moved and copied like any regular file
};

inline constexpr uint32_t kNameSurrogateBit = 1u << 29;

constexpr bool IsNameSurrogate(uint32_t tag) {
  return (tag & kNameSurrogateBit) != 0;
}

struct KnownReparseTag {
  uint32_t tag;
  const char* name;  // the IO_REPARSE_TAG_ name without its prefix
  ReparseKind kind;
};

// The documented tags. Any other tag is classed by the name-surrogate bit alone: a
// filter added after this table keeps its files' data, and a new kind of link carries
// the bit.
std::span<const KnownReparseTag> KnownReparseTags();

// What an entry with this tag is.
ReparseKind KindOfReparseTag(uint32_t tag);

// ---- device names ---------------------------------------------------------------------
//
// The plain path form reads some last components as devices: CON, PRN, AUX, NUL, COM1
// to COM9 and LPT1 to LPT9 (the digits also superscript 1, 2, 3), CONIN$ and CONOUT$, in
// any case, and up to Windows 10 also with spaces before an extension, any extension or
// a stream (CON.txt, nul .tar.gz, COM1:x); Windows 11 reads only the bare names so. The
// "\\?\" form reads none of them, so every name that any version would read as a device
// goes to the system in that form, and the question of which version runs never arises.
// The table is the widest rule: a name it takes needlessly only takes the long form,
// which names the same file.
bool IsDeviceName(std::u16string_view lastComponent);

}  // namespace qv::platform
