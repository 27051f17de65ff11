// Code page conversion and charset detection on Windows: the system's converters and
// the MLang multi-language service.
#include <objbase.h>
#include <windows.h>

#include <climits>
#include <new>
#include <string>

#include "platform/call_scope.h"
#include "platform/code_pages.h"
#include "platform/scope_detector.h"
#include "platform/win32_detector.h"

namespace qv::platform {
namespace {

constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002L);  // E_NOINTERFACE
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005L);         // E_FAIL

// A thread without COM joins the multi-threaded apartment for the length of one call (or,
// outside every call, of one detection): the object (whose threading model is "Both") is used on this thread only,
// so no apartment's message window is needed, and entering the MTA costs a fraction of
// entering an STA (under Wine 0.3 us against 0.5 ms). COINIT_SPEED_OVER_MEMORY (8) as
// the older engine passed it.
constexpr DWORD kComApartment = COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY;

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

// IMultiLanguage2 is only ever called for Release and DetectInputCodepage, the 20th
// method after the three of IUnknown; the other slots are never touched.
struct MultiLanguage2;
struct MultiLanguage2Vtbl {
  void* queryInterface;
  void* addRef;
  ULONG(STDMETHODCALLTYPE* Release)(MultiLanguage2* self);
  void* before[19];
  HRESULT(STDMETHODCALLTYPE* DetectInputCodepage)
  (MultiLanguage2* self, DWORD flags, DWORD preferredCodePage, CHAR* text, INT* length,
   DetectEncodingInfo* encodings, INT* scores);
};
struct MultiLanguage2 {
  const MultiLanguage2Vtbl* vtbl;
};

constexpr INT kDetectRecords = 8;

// Enters COM on the calling thread when it has none, and leaves what it entered. A thread
// that is already in an apartment keeps it: CoInitializeEx counts once more (S_FALSE) and
// is balanced, or refuses with RPC_E_CHANGED_MODE because the thread is in the other
// kind of apartment, which serves as well.
class ComOnThisThread {
 public:
  ComOnThisThread() {
    const HRESULT hr = ::CoInitializeEx(nullptr, kComApartment);
    entered_ = SUCCEEDED(hr);
    usable_ = entered_ || hr == RPC_E_CHANGED_MODE;
  }
  ~ComOnThisThread() {
    if (entered_) ::CoUninitialize();
  }
  ComOnThisThread(const ComOnThisThread&) = delete;
  ComOnThisThread& operator=(const ComOnThisThread&) = delete;
  bool usable() const { return usable_; }

 private:
  bool entered_ = false;
  bool usable_ = false;
};

long CreateMLang(void** object) {
  *object = nullptr;
  HRESULT hr = ::CoCreateInstance(kClsidMultiLanguage, nullptr, CLSCTX_INPROC_SERVER,
                                  kIidMultiLanguage2, object);
  if (SUCCEEDED(hr) && *object == nullptr) hr = kNoInterface;
  return hr;
}

Win32Detector g_mlang = {&CreateMLang};

// What a call's text services hold on Windows (CallScope::textState): the thread's entry
// into COM and the MLang object, made at the scope's first detection and released with it,
// so that a call with many names enters COM and makes the object once.
struct TextState {
  bool comTried = false;
  bool comEntered = false;  // S_OK or S_FALSE: balanced by one CoUninitialize at the end
  bool comUsable = false;   // entered, or the thread's own other apartment (RPC_E_CHANGED_MODE)
  const Win32Detector* factory = nullptr;
  MultiLanguage2* object = nullptr;
  detail::DetectorSlot detector;
};

TextState* StateOf(CallScope& scope) {
  void*& state = scope.textState();
  if (state == nullptr) state = new (std::nothrow) TextState;
  return static_cast<TextState*>(state);
}

TextState* CurrentState() {
  CallScope* scope = CallScope::Current();
  return scope ? StateOf(*scope) : nullptr;
}

// The scope's object of factory, made in the thread's apartment (entered for the scope
// when the thread has none) at the first need. Null, with the reason in hr, when COM or the
// object cannot be had.
MultiLanguage2* ScopeObject(TextState& state, const Win32Detector* factory, HRESULT& hr) {
  if (!state.comTried) {
    state.comTried = true;
    const HRESULT entered = ::CoInitializeEx(nullptr, kComApartment);
    state.comEntered = SUCCEEDED(entered);
    state.comUsable = state.comEntered || entered == RPC_E_CHANGED_MODE;
  }
  hr = kNoInterface;
  if (!state.comUsable) return nullptr;
  if (state.object != nullptr && state.factory == factory) {
    hr = S_OK;
    return state.object;
  }
  if (state.object != nullptr) state.object->vtbl->Release(state.object);
  state.object = nullptr;
  void* object = nullptr;
  hr = factory->create(&object);
  if (FAILED(hr) || object == nullptr) {
    if (SUCCEEDED(hr)) hr = kNoInterface;
    return nullptr;
  }
  state.factory = factory;
  state.object = static_cast<MultiLanguage2*>(object);
  return state.object;
}

bool Detect(MultiLanguage2* mlang, const char* bytes, int32_t length, uint32_t& codePage,
            int32_t& confidence) {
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

// The creation attempt makes an object, so that a system without MLang turns detection
// off (for the scope); the handle serves every later detection. Within a scope the object
// stays for the scope's detections; outside one it is released at once.
int32_t CreateDetector(void** detector) {
  if (detector == nullptr) return kFail;
  *detector = nullptr;
  HRESULT hr = kNoInterface;
  if (TextState* state = CurrentState()) {
    if (ScopeObject(*state, &g_mlang, hr) == nullptr) return hr;
    *detector = &g_mlang;
    return S_OK;
  }
  ComOnThisThread com;
  if (!com.usable()) return kNoInterface;
  void* object = nullptr;
  hr = g_mlang.create(&object);
  if (FAILED(hr)) return hr;
  static_cast<MultiLanguage2*>(object)->vtbl->Release(static_cast<MultiLanguage2*>(object));
  *detector = &g_mlang;
  return hr;
}

// The handle is a static table: nothing to release.
void DestroyDetector(void*) {}

// The scope's MLang object belongs to the apartment its thread entered; a worker would
// need an apartment and an object of its own.
bool DetectorRunsOnAnyThread() {
  return false;
}

detail::DetectorSlot* detail::DetectorSlotOf(CallScope& scope) {
  TextState* state = StateOf(scope);
  return state ? &state->detector : nullptr;
}

void ReleaseTextState(void* textState) {
  TextState* state = static_cast<TextState*>(textState);
  if (state == nullptr) return;
  if (state->object != nullptr) state->object->vtbl->Release(state->object);
  // The thread's apartment as it was when the scope began.
  if (state->comEntered) ::CoUninitialize();
  delete state;
}

bool DetectInputCodePage(void* detector, const char* bytes, int32_t length, uint32_t& codePage,
                         int32_t& confidence) {
  codePage = 0;
  confidence = 0;
  if (detector == nullptr || bytes == nullptr || length <= 0) return false;
  const auto* factory = static_cast<const Win32Detector*>(detector);
  if (TextState* state = CurrentState()) {
    HRESULT hr = S_OK;
    MultiLanguage2* mlang = ScopeObject(*state, factory, hr);
    return mlang != nullptr && Detect(mlang, bytes, length, codePage, confidence);
  }
  ComOnThisThread com;
  if (!com.usable()) return false;
  void* object = nullptr;
  if (FAILED(factory->create(&object)) || object == nullptr) return false;
  MultiLanguage2* mlang = static_cast<MultiLanguage2*>(object);
  const bool answered = Detect(mlang, bytes, length, codePage, confidence);
  mlang->vtbl->Release(mlang);
  return answered;
}


}  // namespace qv::platform
