#include "text/text.h"

#include <climits>
#include <cstring>

#include "platform/call_scope.h"
#include "platform/code_pages.h"

namespace qv {
namespace {

constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002u);  // E_NOINTERFACE
constexpr int32_t kConfidenceThreshold = 50;

bool AllPrintableAscii(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace
std::string WideToAnsi(const char16_t* units, size_t count) {
  std::string out;
  if (units == nullptr || count == 0 || count > INT_MAX) return out;
  if (!platform::WideToAnsi(units, count, out)) out.clear();
  return out;
}

std::u16string MultiByteToWide(const char* bytes, size_t count, uint32_t codePage) {
  std::u16string out;
  if (bytes == nullptr || count == 0 || count > INT_MAX) return out;
  if (!platform::MultiByteToWide(codePage, bytes, count, out)) out.clear();
  return out;
}

uint32_t AcceptDetectedCodePage(uint32_t codePage, int32_t confidence) {
  return confidence > kConfidenceThreshold ? codePage : 0;
}

namespace {

uint32_t DetectIn(platform::CallScope& scope, const char* text, size_t length) {
  int32_t created = kNoInterface;
  void* detector = platform::ScopeDetector(scope, created);
  if (created != 0 || detector == nullptr) return 0;
  uint32_t codePage = 0;
  int32_t confidence = 0;
  int32_t passed = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  if (!platform::DetectInputCodePage(detector, text, passed, codePage, confidence)) return 0;
  return AcceptDetectedCodePage(codePage, confidence);
}

}  // namespace

uint32_t DetectCodePage(const char* text) {
  if (text == nullptr) return 0;
  size_t length = std::strlen(text);
  if (AllPrintableAscii(text, length)) return AcceptDetectedCodePage(65001, 100);
  // Within a call the detector is made once, at its first name, and released when the call
  // ends; outside every call it serves this one text.
  if (platform::CallScope* scope = platform::CallScope::Current()) {
    return DetectIn(*scope, text, length);
  }
  platform::CallScope own;
  return DetectIn(own, text, length);
}

std::string NameToUtf8(const std::string& bytes, int32_t hint) {
  if (hint == 65001) return bytes;
  uint32_t codePage = static_cast<uint32_t>(hint);
  if (hint == 936) {
    // GBK keeps every ASCII byte as it is, and most names in a GBK torrent are ASCII.
    bool ascii = true;
    for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return bytes;
  } else {
    codePage = DetectCodePage(bytes.c_str());
    if (codePage == 65001) return bytes;
  }
  std::string utf8 = Utf16ToUtf8(MultiByteToWide(bytes.data(), bytes.size(), codePage));
  return utf8.empty() ? bytes : utf8;
}

void SanitizeName(std::string& name) {
  for (char& c : name) {
    switch (c) {
      case ':':
      case '?':
      case '\\':
      case '/':
      case '*':
      case '<':
      case '>':
      case '|':
      case '"':
        c = 'A';
        break;
      default:
        break;
    }
  }
}

}  // namespace qv
