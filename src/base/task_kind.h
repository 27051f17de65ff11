// The three kinds of download and the two forms of their temporary files.
//
// A kind is the number the old engine stored and the exports return: 1 HTTP/FTP,
// 2 eMule, 3 BitTorrent. A temporary file is in its legacy form (what the old engine
// left) or its current form (already migrated).
#pragma once

#include <cstdint>

namespace qv {

enum class TempForm : uint32_t { kNone = 0, kLegacy = 1, kCurrent = 2 };
enum TaskKind : uint32_t { kKindNone = 0, kKindHttp = 1, kKindEmule = 2, kKindBt = 3 };

}  // namespace qv
