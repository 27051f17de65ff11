// Code page conversion and charset detection on Windows: the system's converters and
// the MLang multi-language service.
#include <objbase.h>
#include <windows.h>

#include <climits>
#include <string>

#include "platform/platform.h"

namespace qv::platform {
namespace {

constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002L);  // E_NOINTERFACE
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005L);         // E_FAIL

// The value the older engine passed: a single-threaded apartment (COINIT_APARTMENTTHREADED,
// 2) with COINIT_SPEED_OVER_MEMORY (8).
constexpr DWORD kComApartment = 10;

// CLSID_CMultiLanguage {275C23E2-3747-11D0-9FEA-00AA003F8646}
const GUID kClsidMultiLanguage = {
    0x275C23E2, 0x3747, 0x11D0, {0x9F, 0xEA, 0x00, 0xAA, 0x00, 0x3F, 0x86, 0x46}};
// IID_IMultiLanguage2 {DCCFC164-2B38-11D2-B7EC-00C04F8F5D9A}; no import library has it.
const GUID kIidMultiLanguage2 = {
    0xDCCFC164, 0x2B38, 0x11D2, {0xB7, 0xEC, 0x00, 0xC0, 0x4F, 0x8F, 0x5D, 0x9A}};

// One answer of the detector, as MLang fills it.
struct DetectEncodingInfo {
  UINT langId;
  UINT codePage;
  INT docPercent;
  INT confidence;
};
static_assert(sizeof(DetectEncodingInfo) == 16, "DetectEncodingInfo is four 32-bit fields");

// IMultiLanguage2 is only ever called for DetectInputCodepage, the 20th method after the
// three of IUnknown; the slots before it are never touched.
struct MultiLanguage2;
struct MultiLanguage2Vtbl {
  void* before[3 + 19];
  HRESULT(STDMETHODCALLTYPE* DetectInputCodepage)
  (MultiLanguage2* self, DWORD flags, DWORD preferredCodePage, CHAR* text, INT* length,
   DetectEncodingInfo* encodings, INT* scores);
};
struct MultiLanguage2 {
  const MultiLanguage2Vtbl* vtbl;
};

constexpr INT kDetectRecords = 8;

// The process-wide lock: created by static initialisation when the module loads, deleted
// when it unloads.
class CriticalSection {
 public:
  CriticalSection() { ::InitializeCriticalSection(&section_); }
  ~CriticalSection() { ::DeleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() { ::EnterCriticalSection(&section_); }
  void Leave() { ::LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

CriticalSection g_detectorLock;

}  // namespace

bool MultiByteToWide(uint32_t codePage, const char* bytes, size_t count, std::u16string& out) {
  out.clear();
  if (bytes == nullptr || count == 0 || count > INT_MAX) return false;
  const int length = static_cast<int>(count);
  int needed = ::MultiByteToWideChar(codePage, 0, bytes, length, nullptr, 0);
  if (needed <= 0 || needed == INT_MAX) return false;
  std::wstring buffer(static_cast<size_t>(needed) + 1, L'\0');
  int n = ::MultiByteToWideChar(codePage, 0, bytes, length, buffer.data(), needed + 1);
  if (n < 1 || n > needed) return false;
  out.assign(buffer.begin(), buffer.begin() + n);
  return true;
}

bool WideToAnsi(const char16_t* units, size_t count, std::string& out) {
  out.clear();
  if (units == nullptr || count == 0 || count > INT_MAX) return false;
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(units);
  const int length = static_cast<int>(count);
  int needed = ::WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0 || needed == INT_MAX) return false;
  std::string buffer(static_cast<size_t>(needed) + 1, '\0');
  int n =
      ::WideCharToMultiByte(CP_ACP, 0, wide, length, buffer.data(), needed + 1, nullptr, nullptr);
  if (n < 1 || n > needed) return false;
  buffer.resize(static_cast<size_t>(n));
  out = std::move(buffer);
  return true;
}

int32_t CreateDetector(void** detector) {
  if (detector == nullptr) return kFail;
  *detector = nullptr;
  // COM stays initialised on this thread for good: the detector is never released.
  if (FAILED(::CoInitializeEx(nullptr, kComApartment))) return kNoInterface;
  void* object = nullptr;
  HRESULT hr = ::CoCreateInstance(kClsidMultiLanguage, nullptr, CLSCTX_INPROC_SERVER,
                                  kIidMultiLanguage2, &object);
  if (SUCCEEDED(hr) && object == nullptr) hr = kNoInterface;
  if (SUCCEEDED(hr)) *detector = object;
  return hr;
}

bool DetectInputCodePage(void* detector, const char* bytes, int32_t length, uint32_t& codePage,
                         int32_t& confidence) {
  codePage = 0;
  confidence = 0;
  if (detector == nullptr || bytes == nullptr || length <= 0) return false;
  MultiLanguage2* mlang = static_cast<MultiLanguage2*>(detector);
  INT size = length;
  DetectEncodingInfo found[kDetectRecords] = {};
  INT count = kDetectRecords;
  // The text is only read; the interface merely lacks the const.
  HRESULT hr =
      mlang->vtbl->DetectInputCodepage(mlang, 0, 0, const_cast<CHAR*>(bytes), &size, found, &count);
  if (FAILED(hr) || count <= 0) return false;
  codePage = found[0].codePage;
  confidence = found[0].confidence;
  return true;
}

void LockDetector() {
  g_detectorLock.Enter();
}
void UnlockDetector() {
  g_detectorLock.Leave();
}

}  // namespace qv::platform
