// The Windows code page conversions and the MLang detector.
#if defined(_WIN32)
// The C form of the COM declarations: a stand-in detector is built from the system's own
// description of IMultiLanguage2, an oracle independent of the library's declaration.
#define CINTERFACE
#include <mlang.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_detector.h"

namespace qv::test {
using namespace qv::platform;

namespace {

std::u16string Wide(uint32_t codePage, const std::string& bytes) {
  std::u16string out;
  if (!MultiByteToWide(codePage, bytes.data(), bytes.size(), out)) return u"<failed>";
  return out;
}

TEST(Win32TextTest, MultiByteToWideByCodePage) {
  struct Case {
    uint32_t codePage;
    std::string bytes;
    std::u16string expected;
  } cases[] = {
      {65001, "\xC3\xA9", u"\u00E9"},
      {65001, "a\xF0\x9F\x98\x80", u"a\U0001F600"},
      {936, "\xD6\xD0\xCE\xC4", u"中文"},
      {1252, "\x80\xE9", u"\u20AC\u00E9"},
      {932, "\x82\xA0", u"\u3042"},
      {1251, "\xC6", u"\u0416"},
      // No flags: an invalid byte is replaced, not refused.
      {65001, "a\xFF", u"a\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(Wide(c.codePage, c.bytes), c.expected);
  }
}

TEST(Win32TextTest, MultiByteToWideRefusals) {
  std::u16string out = u"stale";
  EXPECT_FALSE(MultiByteToWide(12345, "abc", 3, out));  // no such code page
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(MultiByteToWide(1200, "a\0", 2, out));  // UTF-16 is not a byte code page
  EXPECT_FALSE(MultiByteToWide(65001, "abc", 0, out));
  EXPECT_FALSE(MultiByteToWide(65001, nullptr, 3, out));
}

// Under the ANSI code page of a western Windows (Wine's default); a character outside it
// becomes the code page's default character rather than failing the conversion.
TEST(Win32TextTest, WideToAnsiUsesTheAnsiCodePage) {
  if (::GetACP() != 1252) GTEST_SKIP() << "ANSI code page " << ::GetACP();
  std::string out;
  const std::u16string text = u"é€中";
  ASSERT_TRUE(WideToAnsi(text.data(), text.size(), out));
  EXPECT_EQ(out, "\xE9\x80?");
  std::u16string back;
  ASSERT_TRUE(MultiByteToWide(0, out.data(), out.size(), back));
  EXPECT_EQ(back, u"é€?");
  EXPECT_FALSE(WideToAnsi(text.data(), 0, out));
  EXPECT_TRUE(out.empty());
}

// ---- detector ----------------------------------------------------------------------------

// A stand-in for the MLang object: only DetectInputCodepage and the reference counting
// answer, every other slot is a trap, so a call through the wrong slot shows. The
// detector handle makes it for each detection, as it would make the real object.
struct FakeMLang {
  IMultiLanguage2 object;
  IMultiLanguage2Vtbl vtbl;
  HRESULT result = S_OK;
  std::vector<DetectEncodingInfo> answers;
  // What the library passed.
  int calls = 0;
  DWORD flags = 99, preferred = 99;
  std::string text;
  INT length = -1, capacity = -1;
  // Made, and references still held; the thread and the apartment it was made in.
  int created = 0;
  LONG references = 0;
  DWORD creatingThread = 0;
  APTTYPE apartment = APTTYPE_CURRENT;
};

FakeMLang* g_fake = nullptr;
int g_trapped = 0;

HRESULT WINAPI FakeDetect(IMultiLanguage2*, DWORD flags, DWORD preferred, CHAR* text, INT* length,
                          DetectEncodingInfo* encodings, INT* scores) {
  FakeMLang& f = *g_fake;
  ++f.calls;
  f.flags = flags;
  f.preferred = preferred;
  f.length = *length;
  f.text.assign(text, static_cast<size_t>(*length));
  f.capacity = *scores;
  INT n = 0;
  for (const DetectEncodingInfo& a : f.answers) {
    if (n < *scores) encodings[n++] = a;
  }
  *scores = n;
  return f.result;
}

ULONG WINAPI FakeRelease(IMultiLanguage2*) {
  return static_cast<ULONG>(--g_fake->references);
}

long CreateFake(void** object) {
  FakeMLang& f = *g_fake;
  ++f.created;
  ++f.references;
  f.creatingThread = ::GetCurrentThreadId();
  APTTYPEQUALIFIER qualifier;
  if (FAILED(::CoGetApartmentType(&f.apartment, &qualifier))) f.apartment = APTTYPE_CURRENT;
  *object = &f.object;
  return S_OK;
}

const Win32Detector kFakeDetector = {&CreateFake};
void* FakeHandle() {
  return const_cast<Win32Detector*>(&kFakeDetector);
}

void MakeFake(FakeMLang& f) {
  void** slots = reinterpret_cast<void**>(&f.vtbl);
  for (size_t i = 0; i < sizeof f.vtbl / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(+[] {
      ++g_trapped;
      return E_FAIL;
    });
  }
  f.vtbl.DetectInputCodepage = &FakeDetect;
  f.vtbl.Release = &FakeRelease;
  f.object.lpVtbl = &f.vtbl;
  g_fake = &f;
  g_trapped = 0;
}

DetectEncodingInfo Answer(UINT codePage, INT confidence) {
  DetectEncodingInfo d{};
  d.nLangID = 2052;
  d.nCodePage = codePage;
  d.nDocPercent = 100;
  d.nConfidence = confidence;
  return d;
}

TEST(Win32TextTest, DetectionCallsDetectInputCodepageWithEightRecords) {
  FakeMLang fake;
  MakeFake(fake);
  fake.answers = {Answer(936, 87), Answer(950, 40)};
  const std::string text = "\xD6\xD0\xCE\xC4.txt";
  uint32_t codePage = 0;
  int32_t confidence = 0;
  ASSERT_TRUE(DetectInputCodePage(FakeHandle(), text.c_str(), static_cast<int32_t>(text.size()),
                                  codePage, confidence));
  EXPECT_EQ(codePage, 936u);
  EXPECT_EQ(confidence, 87);
  EXPECT_EQ(g_trapped, 0);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(fake.flags, 0u);
  EXPECT_EQ(fake.preferred, 0u);
  EXPECT_EQ(fake.text, text);
  EXPECT_EQ(fake.length, static_cast<INT>(text.size()));
  EXPECT_EQ(fake.capacity, 8);
  EXPECT_EQ(fake.created, 1);
  EXPECT_EQ(fake.references, 0);
}

TEST(Win32TextTest, DetectionWithoutAnAnswer) {
  struct Case {
    const char* name;
    HRESULT result;
    std::vector<DetectEncodingInfo> answers;
    bool answered;
  } cases[] = {
      {"not implemented", E_NOTIMPL, {Answer(936, 90)}, false},
      {"failed", E_FAIL, {}, false},
      {"no record", S_OK, {}, false},
      // S_FALSE still succeeds: the guess is taken, the confidence decides later.
      {"unsure", S_FALSE, {Answer(1252, 30)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMLang fake;
    MakeFake(fake);
    fake.result = c.result;
    fake.answers = c.answers;
    uint32_t codePage = 77;
    int32_t confidence = 77;
    EXPECT_EQ(DetectInputCodePage(FakeHandle(), "\x81x", 2, codePage, confidence), c.answered);
    if (!c.answered) {
      EXPECT_EQ(codePage, 0u);
      EXPECT_EQ(confidence, 0);
    }
    EXPECT_EQ(g_trapped, 0);
    EXPECT_EQ(fake.references, 0);
  }
  uint32_t codePage = 0;
  int32_t confidence = 0;
  EXPECT_FALSE(DetectInputCodePage(nullptr, "\x81x", 2, codePage, confidence));
}

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The real MLang object. Wine creates it but does not implement the detection, so there
// the detector gives no answer and only the ASCII rule of the callers works.
TEST(Win32TextTest, RealDetector) {
  void* detector = nullptr;
  std::thread creator([&] { EXPECT_EQ(CreateDetector(&detector), 0); });
  creator.join();
  ASSERT_NE(detector, nullptr);
  const std::string text =
      "\xE4\xB8\xAD\xE6\x96\x87\xE7\x94\xB5\xE5\xBD\xB1 \xE5\x90\x8D\xE5\xAD\x97";
  uint32_t codePage = 0;
  int32_t confidence = 0;
  bool answered = DetectInputCodePage(detector, text.c_str(), static_cast<int32_t>(text.size()),
                                      codePage, confidence);
  if (RunningUnderWine()) {
    EXPECT_FALSE(answered);
    EXPECT_EQ(codePage, 0u);
  } else {
    ASSERT_TRUE(answered);
    EXPECT_EQ(codePage, 65001u);
  }
}

TEST(Win32TextTest, CreateDetectorWithoutOutput) {
  EXPECT_NE(CreateDetector(nullptr), 0);
}

// ---- the host's threads keep their COM state ---------------------------------------

// What a thread is in: its apartment type and qualifier, or -1 when it has no COM.
std::pair<int, int> Apartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (FAILED(::CoGetApartmentType(&type, &qualifier))) return {-1, -1};
  return {static_cast<int>(type), static_cast<int>(qualifier)};
}

bool SingleThreaded(APTTYPE type) {
  return type == APTTYPE_STA || type == APTTYPE_MAINSTA;
}

struct HostThread {
  const char* name;
  DWORD init;  // COINIT flags the host entered the thread with; ~0u for a thread without COM
  // Whether the detector's object is made in a single-threaded apartment on such a thread
  // (a thread without COM joins the multi-threaded one for the call).
  bool objectInSta;
};
const HostThread kHostThreads[] = {
    {"WithoutCom", ~0u, false},
    {"SingleThreaded", COINIT_APARTMENTTHREADED, true},
    {"MultiThreaded", COINIT_MULTITHREADED, false},
};

// Runs body on a new thread that the host has put into its apartment, checks that the
// thread is in the same state after the body as before, and leaves COM as the host would.
template <typename Body>
void OnHostThread(const HostThread& host, Body body) {
  std::thread t([&] {
    if (host.init != ~0u) {
      ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, host.init)));
    }
    const std::pair<int, int> before = Apartment();
    body();
    EXPECT_EQ(Apartment(), before);
    if (host.init != ~0u) {
      ::CoUninitialize();
    } else {
      // Nothing was left entered: the host may still choose either kind of apartment.
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      ::CoUninitialize();
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
      ::CoUninitialize();
    }
  });
  t.join();
}

// Every thread gets an answer from an object made for the call, on that thread, in its
// own apartment, released before the call returns.
TEST(Win32TextTest, DetectionOnEveryKindOfHostThread) {
  for (const HostThread& host : kHostThreads) {
    SCOPED_TRACE(host.name);
    FakeMLang fake;
    MakeFake(fake);
    fake.answers = {Answer(936, 80)};
    DWORD caller = 0;
    OnHostThread(host, [&] {
      caller = ::GetCurrentThreadId();
      uint32_t codePage = 0;
      int32_t confidence = 0;
      EXPECT_TRUE(DetectInputCodePage(FakeHandle(), "\xD6\xD0", 2, codePage, confidence));
      EXPECT_EQ(codePage, 936u);
    });
    EXPECT_EQ(fake.created, 1);
    EXPECT_EQ(fake.references, 0);
    EXPECT_EQ(fake.creatingThread, caller);
    EXPECT_EQ(SingleThreaded(fake.apartment), host.objectInSta);
    EXPECT_NE(fake.apartment, APTTYPE_CURRENT);
    EXPECT_EQ(g_trapped, 0);
  }
}

// The real MLang object: the one creation attempt succeeds from any kind of thread
// (a thread of the multi-threaded apartment used to turn detection off for good), and
// neither it nor a detection changes the thread's COM state.
TEST(Win32TextTest, RealDetectorOnEveryKindOfHostThread) {
  for (const HostThread& host : kHostThreads) {
    SCOPED_TRACE(host.name);
    void* detector = nullptr;
    OnHostThread(host, [&] { EXPECT_EQ(CreateDetector(&detector), 0); });
    ASSERT_NE(detector, nullptr);
    for (const HostThread& user : kHostThreads) {
      SCOPED_TRACE(user.name);
      OnHostThread(user, [&] {
        uint32_t codePage = 0;
        int32_t confidence = 0;
        const std::string text = "\xE4\xB8\xAD\xE6\x96\x87\xE7\x94\xB5\xE5\xBD\xB1";
        const bool answered = DetectInputCodePage(
            detector, text.c_str(), static_cast<int32_t>(text.size()), codePage, confidence);
        // Wine creates the object but does not implement the detection.
        if (!RunningUnderWine()) {
          EXPECT_TRUE(answered);
        }
      });
    }
  }
}

// Within a call, many detections share one entry into COM and one object, made at the
// first of them on the call's thread and released when the call ends; the thread's
// apartment is then as it was before the call.
TEST(Win32TextTest, OneObjectForAllDetectionsOfACall) {
  for (const HostThread& host : kHostThreads) {
    SCOPED_TRACE(host.name);
    FakeMLang fake;
    MakeFake(fake);
    fake.answers = {Answer(936, 80)};
    OnHostThread(host, [&] {
      const std::pair<int, int> before = Apartment();
      {
        CallScope call;
        for (int i = 0; i < 100; ++i) {
          uint32_t codePage = 0;
          int32_t confidence = 0;
          ASSERT_TRUE(DetectInputCodePage(FakeHandle(), "\xD6\xD0", 2, codePage, confidence));
          EXPECT_EQ(codePage, 936u);
        }
        EXPECT_EQ(fake.created, 1);
        EXPECT_EQ(fake.references, 1);
        if (host.init == ~0u) {
          EXPECT_EQ(Apartment().first, static_cast<int>(APTTYPE_MTA));
        }
      }
      EXPECT_EQ(fake.references, 0);
      EXPECT_EQ(Apartment(), before);
    });
    EXPECT_EQ(fake.calls, 100);
    EXPECT_EQ(SingleThreaded(fake.apartment), host.objectInSta);
    EXPECT_EQ(g_trapped, 0);
  }
}

// The scope's detector: one creation attempt, kept for the scope and given up with it.
TEST(Win32TextTest, ScopeDetectorIsMadeOncePerScope) {
  for (int round = 0; round < 2; ++round) {
    CallScope call;
    int32_t first = -1, second = -1;
    void* a = ScopeDetector(call, first);
    void* b = ScopeDetector(call, second);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace qv::test
#endif  // _WIN32
