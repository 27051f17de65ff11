#include "context/property_value.h"

namespace qv {

bool IntValue::Write(ByteBuffer& out) const {
  return PutIntValue(out, Value);
}

bool IntValue::Read(ByteBuffer& in) {
  return in.GetI64(Value);
}

bool DoubleValue::Write(ByteBuffer& out) const {
  return PutDoubleValue(out, Value);
}

bool DoubleValue::Read(ByteBuffer& in) {
  return in.GetDouble(Value);
}

namespace {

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

bool StringValue::Write(ByteBuffer& out) const {
  return PutBytesValue(out, TypeCode, Value.data(), Value.size());
}
bool StringValue::Read(ByteBuffer& in) {
  return ReadBytes(in, Value);
}
bool RawDataValue::Write(ByteBuffer& out) const {
  return PutBytesValue(out, TypeCode, Value.data(), Value.size());
}
bool RawDataValue::Read(ByteBuffer& in) {
  return ReadBytes(in, Value);
}

ListValue::~ListValue() {
  DropItems();
}

void ListValue::DropItems() {
  if (OwnsItems) {
    for (PropertyValue* item : Items) delete item;
  }
  // A list that failed keeps no room: what a believed count reserved goes with it.
  std::vector<PropertyValue*>().swap(Items);
}

uint32_t ListValue::EncodedSize() const {
  uint32_t size = kListHeadSize;
  for (const PropertyValue* item : Items) size += item ? item->EncodedSize() : 0;
  return size;
}

bool ListValue::Write(ByteBuffer& out) const {
  // A head that did not fit fails the write even when there is no item to fail it.
  const bool headFits = PutListHead(out, Items.size());
  for (const PropertyValue* item : Items) {
    if (!item || !item->Write(out)) return false;
  }
  return headFits;
}

bool ListValue::Read(ByteBuffer& in) {
  return ReadAtDepth(in, 1) == ReadOutcome::kOk;
}

ListValue::ReadOutcome ListValue::ReadAtDepth(ByteBuffer& in, int depth) {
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
    std::unique_ptr<PropertyValue> item;
    if (in.GetU16(type)) item = CreateFromType(type);
    if (!item) {
      DropItems();
      return ReadOutcome::kFailed;
    }
    // An item's own result is deliberately not consulted: a payload cut short keeps
    // what it read and reading goes on where it stopped. Only the depth bound, which
    // protects the stack, fails every enclosing list.
    if (item->TypeCode == kValueList) {
      if (static_cast<ListValue*>(item.get())->ReadAtDepth(in, depth + 1) ==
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

ListValue& EncodedListValue::Items() const {
  // The exports and the tool may read one download from several threads. A plain lock
  // rather than std::call_once, whose MinGW form runs through pthread_once and a
  // thread-local callable.
  if (IsRead()) return *read_;
  const std::lock_guard<platform::Lock> lock(readLock_);
  if (!read_) {
    auto list = std::make_unique<ListValue>(true);
    ByteBuffer in(const_cast<uint8_t*>(image_->data()) + at_ + 2, size_ - 2);
    list->Read(in);
    read_ = std::move(list);
    isRead_.store(true, std::memory_order_release);
  }
  return *read_;
}

uint32_t EncodedListValue::EncodedSize() const {
  return IsRead() ? read_->EncodedSize() : size_;
}

bool EncodedListValue::Write(ByteBuffer& out) const {
  // A buffer too short for the whole encoding gets the leading bytes a list writes.
  if (IsRead() || out.Remaining() < size_) return Items().Write(out);
  return out.PutBytes(image_->data() + at_, size_);
}

bool EncodedListValue::Read(ByteBuffer& in) {
  return Items().Read(in);
}

std::unique_ptr<PropertyValue> CreateFromType(uint16_t type) {
  switch (type) {
    case kValueList:
      return std::make_unique<ListValue>(true);
    case kValueInt:
      return std::make_unique<IntValue>();
    case kValueDouble:
      return std::make_unique<DoubleValue>();
    case kValueString:
      return std::make_unique<StringValue>();
    case kValueRawData:
      return std::make_unique<RawDataValue>();
    default:
      return nullptr;
  }
}

}  // namespace qv
