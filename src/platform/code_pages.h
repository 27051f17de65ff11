// Text services of the system: code page conversions and the charset detector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::platform {

class CallScope;

// Code page conversions as MultiByteToWideChar / WideCharToMultiByte without flags:
// invalid bytes are replaced, not refused. Code page 0 is the system ANSI code page
// (UTF-8 on POSIX). False when the code page is unknown or nothing was converted.
bool MultiByteToWide(uint32_t codePage, const char* bytes, size_t count, std::u16string& out);
bool WideToAnsi(const char16_t* units, size_t count, std::string& out);

// The charset detector: MLang's IMultiLanguage2 on Windows, uchardet then ICU's ucsdet on POSIX.
// CreateDetector returns an HRESULT-style code (0 = S_OK) and the detector handle, which
// DestroyDetector releases.
int32_t CreateDetector(void** detector);
void DestroyDetector(void* detector);
// First guess of the detector: code page and confidence (0 to 100). False when the
// detector gives no answer.
bool DetectInputCodePage(void* detector, const char* bytes, int32_t length, uint32_t& codePage,
                         int32_t& confidence);
// The detector of a scope: made by CreateDetector at its first use there (one attempt; a
// failed one leaves detection off for the rest of the scope) and released with the scope.
// Null when there is none; creationResult is CreateDetector's code. On Windows the scope
// also keeps the thread's entry into COM and the MLang object that detections there use.
void* ScopeDetector(CallScope& scope, int32_t& creationResult);
// True when a detector made by CreateDetector on one thread of a call may run beside the
// scope's on another (the call's worker). Not on Windows: MLang lives in the apartment of
// the thread that entered COM.
bool DetectorRunsOnAnyThread();

}  // namespace qv::platform
