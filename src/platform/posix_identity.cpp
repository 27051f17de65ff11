// POSIX file owners and the user the process acts as.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "platform/posix_native.h"

namespace qv::platform {

bool GetOwner(const std::u16string& path, uint32_t& user, uint32_t& group) {
  std::string native;
  struct stat st {};
  if (!ToNative(path, native) || ::lstat(native.c_str(), &st) != 0) return false;
  user = st.st_uid;
  group = st.st_gid;
  return true;
}

bool ProcessUser(uint32_t& user) {
  user = static_cast<uint32_t>(::geteuid());
  return true;
}

}  // namespace qv::platform
