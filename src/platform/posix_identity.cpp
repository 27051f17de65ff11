// POSIX file owners and the process's own id.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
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

bool SetOwner(const std::u16string& path, uint32_t user, uint32_t group) {
  std::string native;
  return ToNative(path, native) &&
         ::lchown(native.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) == 0;
}

bool ProcessUser(uint32_t& user) {
  user = static_cast<uint32_t>(::geteuid());
  return true;
}

uint64_t ProcessId() {
  return static_cast<uint64_t>(::getpid());
}

}  // namespace qv::platform
