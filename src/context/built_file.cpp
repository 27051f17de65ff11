#include "context/built_file.h"

#include <mutex>

#include "base/byte_buffer.h"
#include "crypto/md5.h"

namespace qv {

void PutContextHeader(ByteBuffer& out, uint64_t magic, const std::array<uint8_t, 16>& digest,
                      uint32_t bodyLength, uint64_t flags) {
  out.PutU64(magic);
  out.PutBytes(digest.data(), digest.size());
  out.PutU32(bodyLength);
  out.PutU64(flags);
}

BuiltFile::BuiltFile(uint64_t magic, uint64_t flags, std::array<Block, 3> blocks)
    : magic_(magic), flags_(flags), blocks_(std::move(blocks)) {
  size_t body = 0;
  for (const Block& b : blocks_) body += b ? b->size() : 0;
  bodyLength_ = static_cast<uint32_t>(body);
  auto hash = [this] {
    Md5 md5;
    for (const Block& b : blocks_) {
      if (b && !b->empty()) md5.Update(b->data(), b->size());
    }
    digest_ = md5.Final();
  };
  if (body < kHashBesideFrom) {
    hash();
  } else {
    worker_.Start(hash);
  }
}

BuiltFile::~BuiltFile() {
  worker_.Join();
}

const std::array<uint8_t, 16>& BuiltFile::Digest() const {
  // A plain lock rather than std::call_once, whose MinGW form runs through pthread_once
  // and a thread-local callable; the first reader joins, the later ones find it joined.
  const std::lock_guard<platform::Lock> lock(joinLock_);
  worker_.Join();
  return digest_;
}

std::array<uint8_t, kContextHeaderSize> BuiltFile::Header() const {
  std::array<uint8_t, kContextHeaderSize> header{};
  ByteBuffer out(header.data(), kContextHeaderSize);
  PutContextHeader(out, magic_, Digest(), bodyLength_, flags_);
  return header;
}

}  // namespace qv
