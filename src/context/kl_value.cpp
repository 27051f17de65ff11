#include "context/kl_value.h"

namespace qv {

bool KLValueInt::Write(ByteBuffer& out) const {
  out.PutU16(TypeCode);
  return out.PutI64(Value);
}

bool KLValueInt::Read(ByteBuffer& in) {
  return in.GetI64(Value);
}

bool KLValueDouble::Write(ByteBuffer& out) const {
  out.PutU16(TypeCode);
  return out.PutDouble(Value);
}

bool KLValueDouble::Read(ByteBuffer& in) {
  return in.GetDouble(Value);
}

namespace {

// Each put is still tried in turn, so a short buffer receives the same leading bytes; the
// result is true only when the whole encoding went in. Judging by the last put alone, an
// empty string (or list) without room for its six bytes would count as written.
bool WriteBytes(ByteBuffer& out, uint16_t type, const std::string& value) {
  const bool type_fits = out.PutU16(type);
  const bool count_fits = out.PutU32(static_cast<uint32_t>(value.size()));
  return out.PutBytes(value.data(), value.size()) && type_fits && count_fits;
}

bool ReadBytes(ByteBuffer& in, std::string& value) {
  uint32_t count = 0;
  if (!in.GetU32(count)) return false;
  if (count == 0) {
    value.clear();
    return true;
  }
  // GetString checks the remaining bytes before it reserves storage, so a corrupt
  // count cannot drive an allocation.
  return in.GetString(value, count);
}

}  // namespace

bool KLValueString::Write(ByteBuffer& out) const {
  return WriteBytes(out, TypeCode, Value);
}
bool KLValueString::Read(ByteBuffer& in) {
  return ReadBytes(in, Value);
}
bool KLValueRawData::Write(ByteBuffer& out) const {
  return WriteBytes(out, TypeCode, Value);
}
bool KLValueRawData::Read(ByteBuffer& in) {
  return ReadBytes(in, Value);
}

KLValueList::~KLValueList() {
  DropItems();
}

void KLValueList::DropItems() {
  if (OwnsItems) {
    for (KLValue* item : Items) delete item;
  }
  // A list that failed keeps no room: what a believed count reserved goes with it.
  std::vector<KLValue*>().swap(Items);
}

uint32_t KLValueList::EncodedSize() const {
  uint32_t size = 6;
  for (const KLValue* item : Items) size += item ? item->EncodedSize() : 0;
  return size;
}

bool KLValueList::Write(ByteBuffer& out) const {
  // As for strings: a header that did not fit fails the write even when no item does.
  const bool type_fits = out.PutU16(TypeCode);
  const bool count_fits = out.PutU32(static_cast<uint32_t>(Items.size()));
  for (const KLValue* item : Items) {
    if (!item || !item->Write(out)) return false;
  }
  return type_fits && count_fits;
}

bool KLValueList::Read(ByteBuffer& in) {
  return ReadAtDepth(in, 1) == ReadOutcome::kOk;
}

KLValueList::ReadOutcome KLValueList::ReadAtDepth(ByteBuffer& in, int depth) {
  if (depth > kMaxListDepth) {
    DropItems();
    return ReadOutcome::kTooDeep;
  }
  uint32_t count = 0;
  // A cut-off count reads as an empty list, as the section reader treats a cut-off
  // entry count.
  if (!in.GetU32(count) || count == 0) return ReadOutcome::kOk;
  // A property's list can hold millions of items (one per file of a torrent): its room is
  // taken once, not grown by doubling, which can leave half of it unused. Only a count
  // the remaining bytes can hold is believed (every item before the last takes at least
  // six), and only for a property's own list: the lists inside it claim the same bytes.
  if (depth == 1 && count <= in.Remaining() / 6) Items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t type = 0;
    std::unique_ptr<KLValue> item;
    if (in.GetU16(type)) item = CreateFromType(type);
    if (!item) {
      DropItems();
      return ReadOutcome::kFailed;
    }
    // An item's own result is deliberately not consulted: a payload cut short keeps
    // what it read and reading goes on where it stopped. Only the depth bound, which
    // protects the stack, fails every enclosing list.
    if (item->TypeCode == kKLList) {
      if (static_cast<KLValueList*>(item.get())->ReadAtDepth(in, depth + 1) ==
          ReadOutcome::kTooDeep) {
        DropItems();
        return ReadOutcome::kTooDeep;
      }
    } else {
      item->Read(in);
    }
    // Only owning lists (CreateFromType) are ever read; a non-owning reader would hand
    // its items to whoever owns the list's other items.
    Items.push_back(item.release());
  }
  return ReadOutcome::kOk;
}

std::unique_ptr<KLValue> CreateFromType(uint16_t type) {
  switch (type) {
    case kKLList:
      return std::make_unique<KLValueList>(true);
    case kKLInt:
      return std::make_unique<KLValueInt>();
    case kKLDouble:
      return std::make_unique<KLValueDouble>();
    case kKLString:
      return std::make_unique<KLValueString>();
    case kKLRawData:
      return std::make_unique<KLValueRawData>();
    default:
      return nullptr;
  }
}

}  // namespace qv
