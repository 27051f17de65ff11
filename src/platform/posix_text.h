// Pieces of the POSIX charset detection that are kept apart so they can be checked on
// their own.
//
// A text that the front stage of DetectInputCodePage does not settle (well-formed UTF-8
// with a multi-byte sequence) goes to uchardet first and, when uchardet has no answer or
// names a charset without a Windows code page, to ICU's detector.
#pragma once

#include <cstdint>

namespace qv::platform {

// The confidence DetectInputCodePage reports for uchardet's answer, which carries no
// figure of its own: uchardet names a charset only once it is sure enough by its own
// measure, so the answer counts as sure.
constexpr int32_t kUchardetConfidence = 100;

// The Windows code page of a charset name as ICU's detector or uchardet reports it (the
// case of letters does not matter); 0 when there is none (the guess then counts as no
// answer).
uint32_t CharsetToCodePage(const char* name);

// UTF-16, UTF-32 and EBCDIC guesses: never what a byte string holding a file name is.
bool IsImplausibleCharsetForName(const char* name);

// The two stages of DetectInputCodePage on their own, without its front stage; each takes
// the detector's lock. False when the stage has no answer.
bool DetectWithUchardet(void* detector, const char* bytes, int32_t length, uint32_t& codePage);
bool DetectWithIcu(void* detector, const char* bytes, int32_t length, uint32_t& codePage,
                   int32_t& confidence);

// How many texts each stage has examined in this process, over every detector.
struct DetectorUse {
  uint64_t uchardet;
  uint64_t icu;
};
DetectorUse DetectorUseCounts();

}  // namespace qv::platform
