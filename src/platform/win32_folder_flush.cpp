#include "platform/platform.h"

namespace qv::platform {

// NTFS journals renames itself; the Windows move has no separate folder flush to defer.
MoveOutcome MoveNoReplaceUnflushed(const std::u16string& from, const std::u16string& to) {
  return MoveNoReplaceWithReason(from, to);
}

bool FlushFolder(const std::u16string&) {
  return !fault::ShouldFail();
}

}  // namespace qv::platform
