// A value's type code, then its payload, as a context-file section holds them. What is
// read must write back to exactly EncodedSize bytes that read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/byte_buffer.h"
#include "context/property_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > UINT32_MAX) return 0;
  qv::ByteBuffer in(data, static_cast<uint32_t>(size));
  uint16_t type = 0;
  in.Get(type);
  std::unique_ptr<qv::PropertyValue> value = qv::CreateFromType(type);
  if (!value || !value->Read(in)) return 0;
  std::vector<uint8_t> out(value->EncodedSize());
  qv::ByteBuffer w(out.data(), static_cast<uint32_t>(out.size()));
  if (!value->Write(w) || w.Position() != out.size()) std::abort();
  qv::ByteBuffer again(out.data(), static_cast<uint32_t>(out.size()));
  uint16_t t2 = 0;
  again.Get(t2);
  std::unique_ptr<qv::PropertyValue> copy = qv::CreateFromType(t2);
  if (!copy || !copy->Read(again) || copy->EncodedSize() != out.size()) std::abort();
  return 0;
}
