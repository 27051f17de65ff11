// Path rules that need no system call: the separator, the last separator, and the
// climb from a folder to its parent that stops at a root.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

#if defined(_WIN32)
inline constexpr char16_t kSeparator = u'\\';
#else
inline constexpr char16_t kSeparator = u'/';
#endif

// True for a unit the system reads as a separator: '\' and '/' on Windows, '/' on POSIX.
bool IsSeparatorUnit(char16_t u);

// Position of the last occurrence of needle in hay, or npos.
size_t FindLast(const std::u16string& hay, const std::u16string& needle);
inline bool Contains(const std::u16string& hay, const std::u16string& needle) {
  return FindLast(hay, needle) != std::u16string::npos;
}
inline bool EndsWith(const std::u16string& s, std::u16string_view suffix) {
  return s.size() >= suffix.size() && std::u16string_view(s).substr(s.size() - suffix.size()) == suffix;
}
// Index of the last separator (the later of '\' and '/' on Windows, '/' on POSIX), or
// npos.
size_t LastSeparator(const std::u16string& path);

// The folder the .torrent search climbs to from folder (which ends with a separator): its
// parent, with the separator. Empty when there is none: folder is a root (of a drive, of
// a share such as \\server\share\, of a "\\?\" or "\\.\" path, or "\" on its
// own) or lies above one, or no separator is left.
std::u16string SearchParent(const std::u16string& folder);

}  // namespace qv
