// How the system reads the names a path is made of (the separators are in base/paths.h):
// which folder components climb out or name another folder, and how a folder is ended so
// that a name can follow it. Each rule is the
// platform's own and needs no system call.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// True when the folder component c (not empty, no separator) leads out of its folder or
// names another folder than its units say. POSIX: only "..". Windows: a component that
// ends with a dot or is made only of dots and spaces, since the plain path form drops
// trailing dots ("a." is "a", "..." is "..") and the long form does not.
bool ComponentLeavesOrAliases(std::u16string_view c);

// folder ending with a separator, so that a file name can be appended. Windows: a folder
// of 2 units or fewer stays as it is ("D:" names the drive's current folder, not its
// root), and only a backslash counts as its end. POSIX: the empty folder stays empty.
std::u16string FolderWithSeparator(std::u16string folder);

}  // namespace qv
