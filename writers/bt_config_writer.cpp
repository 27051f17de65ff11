/*
 * Serializes a BtConfig into nested, length-prefixed blocks in one string. WriteBtConfig builds
 * the version, task, resource and cid bodies separately, so that each size is known before its
 * prefix goes out, then joins them in that order behind a total length. An overridden length
 * changes only its prefix; the bytes behind it are still written in full.
 */
#include "writers/bt_config_writer.h"

#include "writers/byte_writer.h"

namespace qv::writers {

Hash20 SeedHash(uint32_t seed) {
  Hash20 h{};
  // The multiplier is odd, so distinct seeds give distinct starting states modulo 2^32.
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : h) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return h;
}

namespace {

// Writes no count, unlike ByteWriter::Ranges: the caller puts one first, which a source may
// override.
void PutRanges(ByteWriter& w, const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) w.Range(r);
}

void PutBlock(ByteWriter& w, const std::string& body, std::optional<uint32_t> declared) {
  w.U32(declared.value_or(static_cast<uint32_t>(body.size()))).Raw(body);
}

}  // namespace

std::string WriteBtConfig(const BtConfig& desc) {
  std::string version;
  if (desc.rawVersion) {
    version = *desc.rawVersion;
  } else {
    ByteWriter w(version);
    for (uint32_t word : desc.versionWords) w.U32(word);
  }

  std::string task;
  if (desc.rawTask) {
    task = *desc.rawTask;
  } else {
    // The unverified list goes before the verified one. A bitmapLength of -1 is written as FF FF
    // FF FF.
    ByteWriter(task)
        .U64(desc.totalSize)
        .U32(desc.afterTotalSize)
        .U32(desc.bitCount)
        .U32(static_cast<uint32_t>(
            desc.bitmapLength.value_or(static_cast<int32_t>(desc.bitmap.size()))))
        .Raw(desc.bitmap)
        .Ranges(desc.unverifiedRanges)
        .Ranges(desc.verifiedRanges);
  }

  std::string resource;
  if (desc.rawResource) {
    resource = *desc.rawResource;
  } else if (!desc.emptyResourceBlock) {
    ByteWriter w(resource);
    // With no sources this still writes a four-byte zero, whereas emptyResourceBlock leaves the
    // body at zero bytes.
    w.U32(static_cast<uint32_t>(desc.sources.size()));
    for (const BtSource& s : desc.sources) {
      // Built apart to learn its size first: a 16-byte key with two ranges gives 4 + 16 + 4 + 32 =
      // 56.
      std::string entry;
      ByteWriter e(entry);
      e.U32(s.keyLength.value_or(static_cast<uint32_t>(s.key.size())))
          .Raw(s.key)
          .U32(s.rangeCount.value_or(static_cast<uint32_t>(s.ranges.size())));
      PutRanges(e, s.ranges);
      w.U32(s.entryLength.value_or(static_cast<uint32_t>(entry.size()))).Raw(entry);
    }
  }

  std::string cid;
  if (desc.rawCid) {
    cid = *desc.rawCid;
  } else if (!desc.emptyCidBlock) {
    ByteWriter w(cid);
    w.U32(static_cast<uint32_t>(desc.blockHashes.size()));
    for (const BtBlockHash& h : desc.blockHashes) w.U32(h.file).U32(h.number).Raw(h.hash);
    w.U32(static_cast<uint32_t>(desc.fileHashes.size()));
    for (const BtFileHash& h : desc.fileHashes) w.U32(h.file).Raw(h.hash);
  }

  std::string body;
  ByteWriter b(body);
  PutBlock(b, version, desc.versionLength);
  PutBlock(b, task, desc.taskLength);
  PutBlock(b, resource, desc.resourceLength);
  PutBlock(b, cid, desc.cidLength);

  std::string out;
  ByteWriter(out).U32(desc.totalLength.value_or(static_cast<uint32_t>(body.size()))).Raw(body);
  return out;
}

}  // namespace qv::writers
