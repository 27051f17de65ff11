/*
 * Loads the shared library named by the environment or the build, resolves three of its exports
 * and wraps the two import calls so that tests get plain value structs. Both wrappers go through
 * SharedLib::Get, so whichever runs first triggers the load. CallV2 copies a record the library
 * hands out and gives it back through Free, while CallV1 supplies the output buffers itself.
 */
#include "support/shared_lib.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qv::test {
namespace {

void* Open(const char* path) {
#if defined(_WIN32)
  std::string p(path);
  std::wstring w(p.begin(), p.end());
  return reinterpret_cast<void*>(LoadLibraryW(w.c_str()));
#else
  // RTLD_NOW makes an unresolved symbol fail the load here instead of at a later call.
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

void* Symbol(void* lib, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
#else
  return dlsym(lib, name);
#endif
}

// Copies up to the first zero unit. Null and an empty string both give an empty result, so a
// caller that must tell them apart has to test the pointer.
std::u16string FromUnits(const QVReImportChar* s) {
  std::u16string out;
  if (!s) return out;
  for (; *s; ++s) out.push_back(static_cast<char16_t>(*s));
  return out;
}

}  // namespace

const SharedLib& SharedLib::Get() {
  // The static's initializer runs once even with concurrent callers. The handle is never closed,
  // so the function pointers stay valid until the process ends.
  static const SharedLib lib = [] {
    SharedLib l;
    const char* path = std::getenv("QV_SHARED_LIBRARY_PATH");
    if (!path) path = QV_SHARED_LIBRARY;
    void* h = Open(path);
    if (!h) {
      std::fprintf(stderr, "cannot load %s\n", path);
      std::abort();
    }
    l.Import = reinterpret_cast<ImportFn>(Symbol(h, "QVReImport"));
    l.ImportV2 = reinterpret_cast<ImportV2Fn>(Symbol(h, "QVReImport_V2"));
    l.Free = reinterpret_cast<FreeFn>(Symbol(h, "QVReImport_V2_Free"));
    if (!l.Import || !l.ImportV2 || !l.Free) {
      std::fprintf(stderr, "missing exports in %s\n", path);
      std::abort();
    }
    return l;
  }();
  return lib;
}

V2Result CallV2(const std::u16string& tempPath, const std::u16string& configDir) {
  const SharedLib& lib = SharedLib::Get();
  V2Result r;
  ReImportResult* rec = nullptr;
  r.code = lib.ImportV2(reinterpret_cast<const QVReImportChar*>(tempPath.c_str()),
                        reinterpret_cast<const QVReImportChar*>(configDir.c_str()), &rec);
  if (rec) {
    // Everything is copied out before Free, because the record's strings must not be read
    // afterwards.
    r.recordGiven = true;
    r.taskType = rec->taskType;
    r.linkNull = rec->link == nullptr;
    r.torrentNull = rec->torrentPath == nullptr;
    r.textNull = rec->httpText == nullptr;
    r.link = FromUnits(rec->link);
    r.torrentPath = FromUnits(rec->torrentPath);
    r.httpText = FromUnits(rec->httpText);
    r.httpFlag = rec->httpFlag;
    r.padding0 = rec->reserved0;
    r.padding1 = rec->reserved1;
    lib.Free(rec);
  }
  return r;
}

V1Result CallV1(const std::u16string& tempPath, const std::u16string& configDir, int32_t capacity) {
  const SharedLib& lib = SharedLib::Get();
  V1Result r;
  // At least one element keeps data() a real pointer when capacity is 0 or negative, though the
  // call still receives the capacity unchanged.
  std::vector<QVReImportChar> link(capacity > 0 ? capacity : 1, 0x55),
      torrent(capacity > 0 ? capacity : 1, 0x55);
  r.linkLength = capacity;
  r.torrentLength = capacity;
  r.code = lib.Import(reinterpret_cast<const QVReImportChar*>(tempPath.c_str()),
                      reinterpret_cast<const QVReImportChar*>(configDir.c_str()), &r.taskType,
                      link.data(), &r.linkLength, torrent.data(), &r.torrentLength);
  // On other codes the buffers may still hold only the nonzero filler, with no terminator for
  // FromUnits to stop at.
  if (r.code == 0) {
    r.link = FromUnits(link.data());
    r.torrentPath = FromUnits(torrent.data());
  }
  return r;
}

}  // namespace qv::test
