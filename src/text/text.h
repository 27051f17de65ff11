// Code-page conversions through the platform, charset detection and name sanitising.
//
// Every conversion yields an empty string on failure. Code page numbers are Windows identifiers:
// 65001 UTF-8, 936 GBK, 0 the system ANSI code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/utf.h"

namespace qv {

std::string WideToAnsi(const char16_t* units, size_t count);
std::u16string MultiByteToWide(const char* bytes, size_t count, uint32_t codePage);

// 65001 for all-printable-ASCII text, the detector's code page when its confidence is
// above 50, else 0. Null gives 0. The text ends at its first zero byte.
uint32_t DetectCodePage(const char* text);
// The rule DetectCodePage applies to a detector's answer: its code page when the
// confidence is above 50, else 0 (not sure).
uint32_t AcceptDetectedCodePage(uint32_t codePage, int32_t confidence);

// DetectCodePage's answers for a batch of names, worked out before the names are
// converted, on the calling thread and one worker thread at once. Only where the
// platform's detector may run on another thread (POSIX) and the batch is large enough
// to pay for the thread; otherwise nothing is held and every name is detected as it is
// converted. The names' bytes must outlive the object (it keys on them).
class NamesDetectedAhead {
 public:
  // Whether Detect can hold anything on this platform, and whether a batch of count names
  // is large enough to be detected ahead (before repeats are dropped): a caller that must
  // prepare for the worker (end one of its own) need do so only then.
  static bool Available();
  static bool WorthAThread(size_t count);

  // Names whose bytes are printable ASCII need no detector and are skipped; repeated
  // names are detected once.
  void Detect(const std::vector<std::string_view>& names);
  // DetectCodePage of the name's bytes (up to a zero byte), when detected ahead.
  bool Find(std::string_view bytes, uint32_t& codePage) const;

 private:
  std::unordered_map<std::string_view, uint32_t> codePages_;
};

// The name in UTF-8 under a code page hint (65001 unchanged, 936 converted without
// detection, anything else detected, or taken from ahead when it holds the name). Never
// fails: falls back to the input bytes.
std::string NameToUtf8(const std::string& bytes, int32_t hint,
                       const NamesDetectedAhead* ahead = nullptr);

// Replaces each of : ? \ / * < > | " by 'A', in place.
void SanitizeName(std::string& name);

}  // namespace qv
