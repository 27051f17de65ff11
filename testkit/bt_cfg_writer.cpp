#include "testkit/bt_cfg_writer.h"

namespace qv::testkit {

void AppendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AppendU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

Hash20 SeedHash(uint32_t seed) {
  Hash20 h{};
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

void AppendRanges(std::string& out, const std::vector<BtCfgRange>& ranges) {
  for (const BtCfgRange& r : ranges) {
    AppendU64(out, r.offset);
    AppendU64(out, r.length);
  }
}

void AppendBlock(std::string& out, const std::string& body, std::optional<uint32_t> declared) {
  AppendU32(out, declared.value_or(static_cast<uint32_t>(body.size())));
  out += body;
}

}  // namespace

std::string BuildBtCfg(const BtCfgSpec& spec) {
  std::string version;
  if (spec.rawVersion) {
    version = *spec.rawVersion;
  } else {
    for (uint32_t w : spec.versionWords) AppendU32(version, w);
  }

  std::string task;
  if (spec.rawTask) {
    task = *spec.rawTask;
  } else {
    AppendU64(task, spec.totalSize);
    AppendU32(task, spec.taskWord);
    AppendU32(task, spec.bitCount);
    AppendU32(task, static_cast<uint32_t>(
                        spec.bitmapLength.value_or(static_cast<int32_t>(spec.bitmap.size()))));
    task += spec.bitmap;
    AppendU32(task, static_cast<uint32_t>(spec.firstList.size()));
    AppendRanges(task, spec.firstList);
    AppendU32(task, static_cast<uint32_t>(spec.secondList.size()));
    AppendRanges(task, spec.secondList);
  }

  std::string resource;
  if (spec.rawResource) {
    resource = *spec.rawResource;
  } else if (!spec.emptyResourceBlock) {
    AppendU32(resource, static_cast<uint32_t>(spec.sources.size()));
    for (const BtCfgSource& s : spec.sources) {
      std::string entry;
      AppendU32(entry, s.keyLength.value_or(static_cast<uint32_t>(s.key.size())));
      entry += s.key;
      AppendU32(entry, s.rangeCount.value_or(static_cast<uint32_t>(s.ranges.size())));
      AppendRanges(entry, s.ranges);
      AppendU32(resource, s.entryLength.value_or(static_cast<uint32_t>(entry.size())));
      resource += entry;
    }
  }

  std::string cid;
  if (spec.rawCid) {
    cid = *spec.rawCid;
  } else if (!spec.emptyCidBlock) {
    AppendU32(cid, static_cast<uint32_t>(spec.blockHashes.size()));
    for (const BtCfgBlockHash& h : spec.blockHashes) {
      AppendU32(cid, h.file);
      AppendU32(cid, h.number);
      cid.append(reinterpret_cast<const char*>(h.hash.data()), h.hash.size());
    }
    AppendU32(cid, static_cast<uint32_t>(spec.fileHashes.size()));
    for (const BtCfgFileHash& h : spec.fileHashes) {
      AppendU32(cid, h.file);
      cid.append(reinterpret_cast<const char*>(h.hash.data()), h.hash.size());
    }
  }

  std::string body;
  AppendBlock(body, version, spec.versionLength);
  AppendBlock(body, task, spec.taskLength);
  AppendBlock(body, resource, spec.resourceLength);
  AppendBlock(body, cid, spec.cidLength);

  std::string out;
  AppendU32(out, spec.totalLength.value_or(static_cast<uint32_t>(body.size())));
  out += body;
  return out;
}

}  // namespace qv::testkit
