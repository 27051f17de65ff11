// The durable write both forms of files.h share, one per system: a body of pieces at
// offset headerSize, then (when header is given) the header asked for and written at 0;
// accessOf as for WriteFileDurable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/files.h"

namespace qv::platform {

bool WriteDurable(const std::u16string& path, size_t headerSize, const BytePiece* body,
                  size_t pieces, const std::function<bool(uint8_t*)>* header,
                  const std::u16string& accessOf);

}  // namespace qv::platform
