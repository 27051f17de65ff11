// The Windows code page conversions, the MLang detector and the detector lock.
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
#include <vector>

#include "platform/platform.h"

namespace qv::platform {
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

// A stand-in for the MLang object: only DetectInputCodepage answers, every other slot is
// a trap, so a call through the wrong slot shows.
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

void MakeFake(FakeMLang& f) {
  void** slots = reinterpret_cast<void**>(&f.vtbl);
  for (size_t i = 0; i < sizeof f.vtbl / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(+[] {
      ++g_trapped;
      return E_FAIL;
    });
  }
  f.vtbl.DetectInputCodepage = &FakeDetect;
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
  ASSERT_TRUE(DetectInputCodePage(&fake.object, text.c_str(), static_cast<int32_t>(text.size()),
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
    EXPECT_EQ(DetectInputCodePage(&fake.object, "\x81x", 2, codePage, confidence), c.answered);
    if (!c.answered) {
      EXPECT_EQ(codePage, 0u);
      EXPECT_EQ(confidence, 0);
    }
    EXPECT_EQ(g_trapped, 0);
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

// A thread that already joined the multi-threaded apartment cannot host the detector.
TEST(Win32TextTest, CreateDetectorOnMultiThreadedApartmentFails) {
  int32_t result = 0;
  void* detector = reinterpret_cast<void*>(1);
  std::thread t([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    result = CreateDetector(&detector);
    ::CoUninitialize();
  });
  t.join();
  EXPECT_EQ(static_cast<uint32_t>(result), 0x80004002u);  // E_NOINTERFACE
  EXPECT_EQ(detector, nullptr);
}

TEST(Win32TextTest, DetectorLockExcludesOtherThreads) {
  constexpr int kRounds = 2000;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      LockDetector();
      long seen = counter;
      ::SwitchToThread();
      counter = seen + 1;
      UnlockDetector();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 2L * kRounds);
}

}  // namespace
}  // namespace qv::platform
#endif  // _WIN32
