// Code page conversion on POSIX through ICU; charset detection through uchardet, with
// ICU's detector for the texts uchardet has no answer for.
#include <strings.h>
#include <uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/call_scope.h"
#include "platform/code_pages.h"
#include "platform/posix_text.h"
#include "platform/scope_detector.h"

namespace qv::platform {
namespace {

constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);  // E_FAIL

// The Windows system ANSI code page has no equivalent here: file names on Linux are UTF-8.
constexpr uint32_t kAnsiCodePage = 0;

// A code page is opened by ICU's "windows-NNN" alias, which names Microsoft's table (ICU's
// cp949, cp950, cp874 and ibm-932 are IBM's and differ from it). The exceptions: 936 as
// GBK, and the code pages that have no such alias, by the nearest ICU converter.
struct NamedCodePage {
  uint32_t codePage;
  const char* name;
};
constexpr NamedCodePage kNamedCodePages[] = {
    {936, "GBK"},           {28591, "ISO-8859-1"},  {38598, "ISO-8859-8-I"}, {20932, "EUC-JP"},
    {51932, "EUC-JP"},      {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP"},  {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"}, {50227, "ISO-2022-CN"}, {52936, "HZ-GB-2312"},
};

// UTF-16 and UTF-32 are not byte code pages; the Windows converter refuses them as well.
bool IsWideEncoding(uint32_t codePage) {
  return codePage == 1200 || codePage == 1201 || codePage == 12000 || codePage == 12001;
}

std::string ConverterName(uint32_t codePage) {
  if (codePage == kAnsiCodePage || codePage == 65001) return "UTF-8";
  for (const NamedCodePage& n : kNamedCodePages) {
    if (n.codePage == codePage) return n.name;
  }
  return "windows-" + std::to_string(codePage);
}

// Converters are costly to open and not safe to share between threads: each call keeps
// the few it used last.
class ConverterCache {
 public:
  ~ConverterCache() {
    for (Slot& s : slots_) {
      if (s.converter != nullptr) ucnv_close(s.converter);
    }
  }

  // Null when ICU knows no converter for the code page.
  UConverter* Get(uint32_t codePage) {
    for (Slot& s : slots_) {
      if (s.converter != nullptr && s.codePage == codePage) {
        ucnv_reset(s.converter);
        return s.converter;
      }
    }
    UErrorCode err = U_ZERO_ERROR;
    // A warning such as U_AMBIGUOUS_ALIAS_WARNING still opens Microsoft's table.
    UConverter* cnv = ucnv_open(ConverterName(codePage).c_str(), &err);
    if (U_FAILURE(err) || cnv == nullptr) {
      if (cnv != nullptr) ucnv_close(cnv);
      return nullptr;
    }
    Slot& victim = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    if (victim.converter != nullptr) ucnv_close(victim.converter);
    victim.codePage = codePage;
    victim.converter = cnv;
    return cnv;
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    uint32_t codePage = 0;
    UConverter* converter = nullptr;
  };
  Slot slots_[kSlots];
  size_t next_ = 0;
};

// What a call's text services hold (CallScope::textState).
struct TextState {
  ConverterCache converters;
  detail::DetectorSlot detector;
};

TextState* StateOf(CallScope& scope) {
  void*& state = scope.textState();
  if (state == nullptr) state = new (std::nothrow) TextState;
  return static_cast<TextState*>(state);
}

// The converters of the calling thread's scope; own, for this conversion alone, outside
// every scope.
ConverterCache& Converters(ConverterCache& own) {
  CallScope* scope = CallScope::Current();
  TextState* state = scope ? StateOf(*scope) : nullptr;
  return state ? state->converters : own;
}

// Both detectors keep per-text state, so one text is examined at a time (a detector made
// outside a scope may be shared by threads).
struct Detector {
  std::mutex mutex;
  uchardet_t uchardet = nullptr;
  UCharsetDetector* icu = nullptr;
};

std::atomic<uint64_t> g_uchardetTexts{0};
std::atomic<uint64_t> g_icuTexts{0};

bool StartsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Well-formed UTF-8 that holds at least one multi-byte sequence: ICU's strict conversion
// accepts it and at least one byte is not ASCII.
bool IsMultiByteUtf8(const char* bytes, int32_t length) {
  bool multiByte = false;
  for (int32_t i = 0; i < length && !multiByte; ++i) {
    multiByte = static_cast<unsigned char>(bytes[i]) >= 0x80;
  }
  if (!multiByte) return false;
  UErrorCode err = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, bytes, length, &err);
  return err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err);
}

}  // namespace

// A file name stored as bytes is never UTF-16 or UTF-32, and EBCDIC (ICU's IBM420 and
// IBM424) is not used for names; such guesses on short texts are noise.
bool IsImplausibleCharsetForName(const char* name) {
  if (name == nullptr) return false;
  return StartsWith(name, "UTF-16") || StartsWith(name, "UTF-32") || StartsWith(name, "IBM420") ||
         StartsWith(name, "IBM424");
}

// ISO-8859-1, -2, -7 and -9 texts are in practice the Windows supersets, which is what
// names made on Windows really are; so are TIS-620 and ISO-8859-11 of code page 874.
uint32_t CharsetToCodePage(const char* name) {
  if (name == nullptr) return 0;
  struct Entry {
    const char* name;
    uint32_t codePage;
  };
  static constexpr Entry kExact[] = {
      {"UTF-8", 65001},        {"GB18030", 936},       {"GBK", 936},
      {"GB2312", 936},         {"Big5", 950},          {"Shift_JIS", 932},
      {"EUC-KR", 949},         {"UHC", 949},           {"EUC-JP", 51932},
      {"HZ-GB-2312", 52936},   {"ISO-8859-1", 1252},   {"ISO-8859-2", 1250},
      {"ISO-8859-7", 1253},    {"ISO-8859-9", 1254},   {"ISO-8859-8-I", 28598},
      {"ISO-8859-11", 874},    {"ISO-8859-13", 28603}, {"ISO-8859-15", 28605},
      {"TIS-620", 874},        {"KOI8-R", 20866},      {"IBM852", 852},
      {"IBM855", 855},         {"IBM866", 866},        {"MAC-CENTRALEUROPE", 10029},
      {"MAC-CYRILLIC", 10007}, {"ISO-2022-JP", 50220}, {"ISO-2022-KR", 50225},
      {"ISO-2022-CN", 50227},  {"windows-1250", 1250}, {"windows-1251", 1251},
      {"windows-1252", 1252},  {"windows-1253", 1253}, {"windows-1254", 1254},
      {"windows-1255", 1255},  {"windows-1256", 1256}, {"windows-1257", 1257},
      {"windows-1258", 1258},
  };
  for (const Entry& e : kExact) {
    if (strcasecmp(name, e.name) == 0) return e.codePage;
  }
  if (strncasecmp(name, "ISO-8859-", std::strlen("ISO-8859-")) == 0) {
    const char* part = name + std::strlen("ISO-8859-");
    if (part[0] >= '3' && part[0] <= '9' && part[1] == '\0') {
      return 28590 + static_cast<uint32_t>(part[0] - '0');
    }
  }
  return 0;
}

bool MultiByteToWide(uint32_t codePage, const char* bytes, size_t count, std::u16string& out) {
  out.clear();
  if (bytes == nullptr || count == 0 || count > INT32_MAX || IsWideEncoding(codePage)) {
    return false;
  }
  ConverterCache own;
  UConverter* cnv = Converters(own).Get(codePage);
  if (cnv == nullptr) return false;
  const int32_t length = static_cast<int32_t>(count);
  // One unit per byte is enough for nearly every table; a longer result is measured first.
  out.resize(count);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(cnv, out.data(), static_cast<int32_t>(out.size()), bytes, length, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    out.resize(static_cast<size_t>(n));
    err = U_ZERO_ERROR;
    n = ucnv_toUChars(cnv, out.data(), n, bytes, length, &err);
  }
  if (U_FAILURE(err) || n <= 0 || static_cast<size_t>(n) > out.size()) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

bool WideToAnsi(const char16_t* units, size_t count, std::string& out) {
  out.clear();
  if (units == nullptr || count == 0 || count > INT32_MAX / 3) return false;
  ConverterCache own;
  UConverter* cnv = Converters(own).Get(kAnsiCodePage);
  if (cnv == nullptr) return false;
  out.resize(count * 3);  // UTF-8 of one unit, a substituted one included, is at most 3 bytes
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()), units,
                              static_cast<int32_t>(count), &err);
  if (U_FAILURE(err) || n <= 0 || static_cast<size_t>(n) > out.size()) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

int32_t CreateDetector(void** detector) {
  if (detector == nullptr) return kFail;
  *detector = nullptr;
  Detector* d = new (std::nothrow) Detector;
  if (d == nullptr) return kFail;
  UErrorCode err = U_ZERO_ERROR;
  d->icu = ucsdet_open(&err);
  d->uchardet = uchardet_new();
  if (U_FAILURE(err) || d->icu == nullptr || d->uchardet == nullptr) {
    if (d->icu != nullptr) ucsdet_close(d->icu);
    if (d->uchardet != nullptr) uchardet_delete(d->uchardet);
    delete d;
    return kFail;
  }
  *detector = d;
  return 0;
}

void DestroyDetector(void* detector) {
  Detector* d = static_cast<Detector*>(detector);
  if (d == nullptr) return;
  ucsdet_close(d->icu);
  uchardet_delete(d->uchardet);
  delete d;
}

detail::DetectorSlot* detail::DetectorSlotOf(CallScope& scope) {
  TextState* state = StateOf(scope);
  return state ? &state->detector : nullptr;
}

void ReleaseTextState(void* textState) {
  TextState* state = static_cast<TextState*>(textState);
  if (state == nullptr) return;
  DestroyDetector(state->detector.detector);
  delete state;
}

namespace {

bool UchardetGuess(Detector& d, const char* bytes, int32_t length, uint32_t& codePage) {
  g_uchardetTexts.fetch_add(1, std::memory_order_relaxed);
  uchardet_reset(d.uchardet);
  if (uchardet_handle_data(d.uchardet, bytes, static_cast<size_t>(length)) != 0) return false;
  uchardet_data_end(d.uchardet);
  const char* name = uchardet_get_charset(d.uchardet);
  // What the detectors are asked about is not well-formed UTF-8 with a multi-byte
  // character, so a "UTF-8" answer is as wrong as ICU's (below). The empty name (not sure)
  // and "ASCII" (control characters beside printable ones: nothing that tells a code
  // page) have no entry in the map.
  if (name == nullptr || std::strcmp(name, "UTF-8") == 0) return false;
  codePage = CharsetToCodePage(name);
  return codePage != 0;
}

bool IcuGuess(Detector& d, const char* bytes, int32_t length, uint32_t& codePage,
              int32_t& confidence) {
  g_icuTexts.fetch_add(1, std::memory_order_relaxed);
  UErrorCode err = U_ZERO_ERROR;
  ucsdet_setText(d.icu, bytes, length, &err);
  int32_t found = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(d.icu, &found, &err);
  if (U_FAILURE(err) || matches == nullptr) return false;
  for (int32_t i = 0; i < found; ++i) {
    UErrorCode e = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[i], &e);
    if (U_FAILURE(e) || name == nullptr || IsImplausibleCharsetForName(name)) continue;
    // ICU checks only the shape of lead and trail bytes; text the strict check refused
    // (a surrogate, an overlong form, a cut-off character) is not UTF-8, and calling it
    // so would hand ill-formed bytes on as a UTF-8 name.
    if (std::strcmp(name, "UTF-8") == 0) continue;
    int32_t conf = ucsdet_getConfidence(matches[i], &e);
    if (U_FAILURE(e)) return false;
    uint32_t cp = CharsetToCodePage(name);
    if (cp == 0) return false;  // a charset without a Windows code page: not sure
    codePage = cp;
    confidence = conf;
    return true;
  }
  return false;
}

// A detector and at least one byte to look at.
bool Examinable(void* detector, const char* bytes, int32_t length) {
  return detector != nullptr && bytes != nullptr && length > 0;
}

}  // namespace

bool DetectWithUchardet(void* detector, const char* bytes, int32_t length, uint32_t& codePage) {
  codePage = 0;
  if (!Examinable(detector, bytes, length)) return false;
  Detector* d = static_cast<Detector*>(detector);
  std::lock_guard<std::mutex> guard(d->mutex);
  return UchardetGuess(*d, bytes, length, codePage);
}

bool DetectWithIcu(void* detector, const char* bytes, int32_t length, uint32_t& codePage,
                   int32_t& confidence) {
  codePage = 0;
  confidence = 0;
  if (!Examinable(detector, bytes, length)) return false;
  Detector* d = static_cast<Detector*>(detector);
  std::lock_guard<std::mutex> guard(d->mutex);
  return IcuGuess(*d, bytes, length, codePage, confidence);
}

// uchardet and ICU keep no state outside the detector, so two detectors may run at once.
bool DetectorRunsOnAnyThread() {
  return true;
}

DetectorUse DetectorUseCounts() {
  return DetectorUse{g_uchardetTexts.load(std::memory_order_relaxed),
                     g_icuTexts.load(std::memory_order_relaxed)};
}

bool DetectInputCodePage(void* detector, const char* bytes, int32_t length, uint32_t& codePage,
                         int32_t& confidence) {
  codePage = 0;
  confidence = 0;
  if (!Examinable(detector, bytes, length)) return false;
  // Detectors score short multi-byte names poorly (ICU calls a few characters UTF-16 with
  // confidence 10), while well-formed UTF-8 with non-ASCII content is almost never
  // anything else.
  if (IsMultiByteUtf8(bytes, length)) {
    codePage = 65001;
    confidence = 100;
    return true;
  }
  Detector* d = static_cast<Detector*>(detector);
  std::lock_guard<std::mutex> guard(d->mutex);
  // uchardet names a charset only once its best guess clears its own threshold, and it is
  // right far more often than ICU on names of a few characters; it gives no figure, so its
  // answer counts as sure. ICU's figure is passed on as it is.
  if (UchardetGuess(*d, bytes, length, codePage)) {
    confidence = kUchardetConfidence;
    return true;
  }
  return IcuGuess(*d, bytes, length, codePage, confidence);
}


}  // namespace qv::platform
