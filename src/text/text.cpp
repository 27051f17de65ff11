#include "text/text.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "platform/call_scope.h"
#include "platform/code_pages.h"
#include "platform/worker.h"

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

// DetectCodePage's rule past its null check, with the detector given.
uint32_t DetectWith(void* detector, const char* text, size_t length) {
  if (AllPrintableAscii(text, length)) return AcceptDetectedCodePage(65001, 100);
  if (detector == nullptr) return 0;
  uint32_t codePage = 0;
  int32_t confidence = 0;
  int32_t passed = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  if (!platform::DetectInputCodePage(detector, text, passed, codePage, confidence)) return 0;
  return AcceptDetectedCodePage(codePage, confidence);
}

// The scope's detector; null (detection off) when its one creation attempt failed.
void* DetectorOf(platform::CallScope& scope) {
  int32_t created = kNoInterface;
  void* detector = platform::ScopeDetector(scope, created);
  return created == 0 ? detector : nullptr;
}

// The bytes up to the first zero byte: what DetectCodePage of a string's c_str() sees.
std::string_view UpToZero(std::string_view bytes) {
  return bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
}

// Below this many names a thread costs more than it saves (its start costs about as much
// as a few detections).
constexpr size_t kNamesWorthAThread = 64;

}  // namespace

uint32_t DetectCodePage(const char* text) {
  if (text == nullptr) return 0;
  size_t length = std::strlen(text);
  // The ASCII rule comes before the detector is made, so printable names never make one.
  if (AllPrintableAscii(text, length)) return AcceptDetectedCodePage(65001, 100);
  // Within a call the detector is made once, at its first name, and released when the call
  // ends; outside every call it serves this one text.
  if (platform::CallScope* scope = platform::CallScope::Current()) {
    return DetectWith(DetectorOf(*scope), text, length);
  }
  platform::CallScope own;
  return DetectWith(DetectorOf(own), text, length);
}

bool NamesDetectedAhead::Available() {
  return platform::DetectorRunsOnAnyThread();
}

bool NamesDetectedAhead::WorthAThread(size_t count) {
  return count >= kNamesWorthAThread;
}

void NamesDetectedAhead::Detect(const std::vector<std::string_view>& names) {
  codePages_.clear();
  if (!WorthAThread(names.size()) || !Available()) return;
  platform::CallScope* scope = platform::CallScope::Current();
  if (scope == nullptr) return;
  std::vector<std::string_view> distinct;
  distinct.reserve(names.size());
  codePages_.reserve(names.size());
  for (std::string_view name : names) {
    const std::string_view text = UpToZero(name);
    if (AllPrintableAscii(text.data(), text.size())) continue;
    // Each name holds its place in distinct until its code page is known.
    if (codePages_.try_emplace(name, distinct.size()).second) distinct.push_back(name);
  }
  void* own = DetectorOf(*scope);
  // Without the scope's detector every name would be 0, which DetectCodePage gives anyway.
  if (!WorthAThread(distinct.size()) || own == nullptr) {
    codePages_.clear();
    return;
  }
  // The worker's detector is its alone: a detector examines one text at a time.
  struct OwnDetector {
    void* detector = nullptr;
    ~OwnDetector() { platform::DestroyDetector(detector); }
  } workerDetector;
  void* const other = (platform::CreateDetector(&workerDetector.detector) == 0)
                          ? workerDetector.detector
                          : nullptr;
  if (other == nullptr) {
    codePages_.clear();
    return;
  }
  std::vector<uint32_t> found(distinct.size(), 0);
  // Both threads take the next few names until none are left, so neither waits long for
  // the other when the system gives one of them less time.
  constexpr size_t kNamesPerTake = 32;
  std::atomic<size_t> next{0};
  auto detectTaken = [&distinct, &found, &next](void* detector) {
    for (;;) {
      const size_t begin = next.fetch_add(kNamesPerTake, std::memory_order_relaxed);
      if (begin >= distinct.size()) return;
      const size_t end = std::min(begin + kNamesPerTake, distinct.size());
      for (size_t i = begin; i < end; ++i) {
        const std::string_view text = UpToZero(distinct[i]);
        found[i] = DetectWith(detector, text.data(), text.size());
      }
    }
  };
  std::atomic<bool> workerFailed{false};
  {
    platform::Worker worker;
    worker.Start([&detectTaken, &workerFailed, other] {
      // Nothing may leave a thread's task. A detector that runs out of memory there leaves
      // a name it took without an answer, so then nothing is held.
      try {
        detectTaken(other);
      } catch (...) {
        workerFailed.store(true, std::memory_order_relaxed);
      }
    });
    detectTaken(own);
    worker.Join();
  }
  if (workerFailed.load(std::memory_order_relaxed)) {
    codePages_.clear();
    return;
  }
  for (auto& [name, value] : codePages_) value = found[value];
}

bool NamesDetectedAhead::Find(std::string_view bytes, uint32_t& codePage) const {
  const auto it = codePages_.find(bytes);
  if (it == codePages_.end()) return false;
  codePage = it->second;
  return true;
}

std::string NameToUtf8(const std::string& bytes, int32_t hint, const NamesDetectedAhead* ahead) {
  if (hint == 65001) return bytes;
  uint32_t codePage = static_cast<uint32_t>(hint);
  if (hint == 936) {
    // GBK keeps every ASCII byte as it is, and most names in a GBK torrent are ASCII.
    bool ascii = true;
    for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return bytes;
  } else {
    if (ahead == nullptr || !ahead->Find(bytes, codePage)) codePage = DetectCodePage(bytes.c_str());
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
