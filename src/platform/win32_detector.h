// The Windows detector handle that CreateDetector hands out (Windows only).
//
// An MLang object belongs to the apartment that made it and may be called only from
// there, and detection runs on the host's threads, each in whatever apartment the host
// put it (or none). So the handle holds no object: the calling thread's CallScope makes
// one in that thread's apartment at its first detection and releases it when the scope
// ends; a DetectInputCodePage outside every scope makes one and releases it before
// returning.
#pragma once

namespace qv::platform {

struct Win32Detector {
  // Makes an IMultiLanguage2 object in the calling thread's apartment, which is entered
  // when it is called. An HRESULT; the object is set only on success.
  long (*create)(void** object);
};

}  // namespace qv::platform
