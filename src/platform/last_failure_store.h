// The storage behind GetLastFailure, for the platform's RecordFailure functions, which
// keep the system's current error around it.
#pragma once

#include <string>

namespace qv::platform::detail {

void StoreLastFailure(const char* operation, const std::u16string& path, int systemError);

}  // namespace qv::platform::detail
