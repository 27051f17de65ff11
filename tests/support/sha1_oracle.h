// The SHA-1 a test checks the library's digests against: OpenSSL's where the build has
// it, so that a fault shared by our SHA-1 and its caller shows; without it the library's
// own SHA-1 stands in.
#pragma once

#include <string>
#include <string_view>

#ifdef QV_HAVE_OPENSSL
#include <openssl/sha.h>
#else
#include "crypto/sha1.h"
#endif

namespace qv::test {

// The 20 raw bytes of the digest of bytes.
inline std::string Sha1Oracle(std::string_view bytes) {
#ifdef QV_HAVE_OPENSSL
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
#else
  const auto d = Sha1::Of(bytes.data(), bytes.size());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
#endif
}

}  // namespace qv::test
