// The PropertyValue family: typed property values and their byte encoding.
//
// The encoding, as stored in context-file sections, and each type's EncodedSize are in
// docs/formats.md ("Typed values"). Write() appends the full encoding (type code
// first). Read() consumes only the payload: the caller has already read the type code
// and chosen the class with CreateFromType.
//
// Ownership: a ListValue made by CreateFromType (or constructed owning) deletes its
// items; a non-owning list only drops its pointers. Property maps own their values.
// Nesting: a list read fails beyond kMaxListDepth nested lists, so that a crafted
// file cannot exhaust the stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "context/value_coding.h"
#include "platform/worker.h"

namespace qv {

class ListValue;

// One typed property value; accessors of another type than its own give 0, empty or false.
class PropertyValue {
 public:
  explicit PropertyValue(uint16_t type) : TypeCode(type) {}
  PropertyValue(const PropertyValue&) = delete;
  PropertyValue& operator=(const PropertyValue&) = delete;
  virtual ~PropertyValue() = default;

  virtual bool SetInt(const int64_t&) { return false; }
  virtual bool SetDouble(const double&) { return false; }
  virtual bool SetString(const std::string&) { return false; }
  virtual bool SetReserved(intptr_t) { return false; }
  // Takes ownership when the list owns its items.
  virtual void Add(PropertyValue*) {}
  virtual bool SetRawData(const std::string&) { return false; }
  virtual int64_t GetInt() const { return 0; }
  virtual double GetDouble() const { return 0.0; }
  virtual std::string GetString() const { return {}; }
  virtual intptr_t GetReserved() const { return 0; }
  virtual ListValue* GetList() { return nullptr; }
  virtual PropertyValue* GetAt(uint32_t) const { return nullptr; }
  virtual std::string GetRawData() const { return {}; }
  virtual uint32_t EncodedSize() const { return 0; }
  virtual bool Write(ByteBuffer& out) const = 0;
  virtual bool Read(ByteBuffer& in) = 0;

  const uint16_t TypeCode;
};

// A signed 64-bit integer.
class IntValue final : public PropertyValue {
 public:
  IntValue() : PropertyValue(kValueInt) {}
  explicit IntValue(int64_t v) : PropertyValue(kValueInt), Value(v) {}
  bool SetInt(const int64_t& v) override {
    Value = v;
    return true;
  }
  int64_t GetInt() const override { return Value; }
  uint32_t EncodedSize() const override { return kIntValueSize; }
  bool Write(ByteBuffer& out) const override;
  bool Read(ByteBuffer& in) override;

  int64_t Value = 0;
};

// An IEEE-754 double.
class DoubleValue final : public PropertyValue {
 public:
  DoubleValue() : PropertyValue(kValueDouble) {}
  explicit DoubleValue(double v) : PropertyValue(kValueDouble), Value(v) {}
  bool SetDouble(const double& v) override {
    Value = v;
    return true;
  }
  double GetDouble() const override { return Value; }
  uint32_t EncodedSize() const override { return kDoubleValueSize; }
  bool Write(ByteBuffer& out) const override;
  bool Read(ByteBuffer& in) override;

  double Value = 0.0;
};

// String and RawData share storage and encoding (property_value.cpp); they differ only in type
// code and in which accessor pair serves them. Both derive from PropertyValue directly.
// A byte string, UTF-8 unless the property says otherwise.
class StringValue final : public PropertyValue {
 public:
  StringValue() : PropertyValue(kValueString) {}
  explicit StringValue(std::string v) : PropertyValue(kValueString), Value(std::move(v)) {}
  bool SetString(const std::string& v) override {
    if (&v != &Value) Value = v;
    return true;
  }
  std::string GetString() const override { return Value; }
  uint32_t EncodedSize() const override {
    return static_cast<uint32_t>(BytesValueSize(Value.size()));
  }
  bool Write(ByteBuffer& out) const override;
  bool Read(ByteBuffer& in) override;

  std::string Value;
};

// Raw bytes.
class RawDataValue final : public PropertyValue {
 public:
  RawDataValue() : PropertyValue(kValueRawData) {}
  explicit RawDataValue(std::string v) : PropertyValue(kValueRawData), Value(std::move(v)) {}
  bool SetRawData(const std::string& v) override {
    if (&v != &Value) Value = v;
    return true;
  }
  std::string GetRawData() const override { return Value; }
  uint32_t EncodedSize() const override {
    return static_cast<uint32_t>(BytesValueSize(Value.size()));
  }
  bool Write(ByteBuffer& out) const override;
  bool Read(ByteBuffer& in) override;

  std::string Value;
};

// An ordered list of values, owning them or not.
class ListValue final : public PropertyValue {
 public:
  static constexpr int kMaxListDepth = 256;

  explicit ListValue(bool ownsItems = true) : PropertyValue(kValueList), OwnsItems(ownsItems) {}
  ~ListValue() override;

  void Add(PropertyValue* item) override { Items.push_back(item); }
  ListValue* GetList() override { return this; }
  PropertyValue* GetAt(uint32_t index) const override {
    return index < Items.size() ? Items[index] : nullptr;
  }
  uint32_t EncodedSize() const override;
  bool Write(ByteBuffer& out) const override;
  bool Read(ByteBuffer& in) override;

  uint32_t Count() const { return static_cast<uint32_t>(Items.size()); }
  // Convenience for builders: appends an owned item and returns it.
  template <typename T, typename... A>
  T* Emplace(A&&... args) {
    auto p = std::make_unique<T>(std::forward<A>(args)...);
    Items.push_back(p.get());
    return p.release();
  }

  std::vector<PropertyValue*> Items;
  const bool OwnsItems;

 private:
  enum class ReadOutcome { kOk, kFailed, kTooDeep };
  ReadOutcome ReadAtDepth(ByteBuffer& in, int depth);
  void DropItems();
};

// A list of an image built in this process and found whole, held as its encoding in that
// image until something asks for its items; they are then read from those bytes as an
// owning ListValue reads them, once, and serve every later call. Unread, it writes its
// bytes as they are. The image is shared by the lists taken from it and lives as long
// as the last of them.
class EncodedListValue final : public PropertyValue {
 public:
  // at: offset of the list's type code in image; size: its full encoding, type code
  // included.
  EncodedListValue(std::shared_ptr<const std::vector<uint8_t>> image, uint32_t at, uint32_t size)
      : PropertyValue(kValueList), image_(std::move(image)), at_(at), size_(size) {}

  void Add(PropertyValue* item) override { Items().Add(item); }
  ListValue* GetList() override { return &Items(); }
  PropertyValue* GetAt(uint32_t index) const override { return Items().GetAt(index); }
  uint32_t EncodedSize() const override;
  bool Write(ByteBuffer& out) const override;
  bool Read(ByteBuffer& in) override;

  bool IsRead() const { return isRead_.load(std::memory_order_acquire); }

 private:
  ListValue& Items() const;

  std::shared_ptr<const std::vector<uint8_t>> image_;
  uint32_t at_ = 0;
  uint32_t size_ = 0;
  mutable platform::Lock readLock_;
  mutable std::unique_ptr<ListValue> read_;
  mutable std::atomic<bool> isRead_{false};
};

// 1 List (owning), 2 Int, 3 Double, 4 String, 5 RawData; any other code gives null.
std::unique_ptr<PropertyValue> CreateFromType(uint16_t type);

}  // namespace qv
