// The three exported functions. Nothing here may throw across the C boundary: an
// allocation failure or any other exception becomes a result code.
#define QVREIMPORT_BUILDING 1
#include "qvreimport.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/import_job.h"
#include "api/results.h"
#include "model/download_context.h"
#include "platform/call_scope.h"

// The casts and memcpy calls below treat the public and the internal character type as the same
// units, which holds only while their sizes match.
static_assert(sizeof(QVReImportChar) == sizeof(char16_t), "UTF-16 units must be 16 bits");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// Callers reach the fields by offset, so the layout is part of the binary interface. The two
// reserved words fill bytes 4 to 7 and 28 to 31, which puts each pointer on an 8-byte boundary
// without hidden padding.
static_assert(sizeof(ReImportResult) == 40, "ReImportResult is 40 bytes");
static_assert(offsetof(ReImportResult, taskType) == 0);
static_assert(offsetof(ReImportResult, link) == 8);
static_assert(offsetof(ReImportResult, torrentPath) == 16);
static_assert(offsetof(ReImportResult, httpFlag) == 24);
static_assert(offsetof(ReImportResult, httpText) == 32);
#endif

namespace {

// NULL becomes an empty string, which is how an omitted configDir reaches the job. The text is
// copied, so the caller's buffer is not referred to afterwards.
std::u16string FromC(const QVReImportChar* s) {
  if (!s) return {};
  const char16_t* p = reinterpret_cast<const char16_t*>(s);
  size_t n = 0;
  while (p[n]) ++n;
  return std::u16string(p, n);
}

// The capacity includes the terminator: a link of 10 units needs 11, and with a capacity of 10 the
// buffer receives an empty string, not a cut one. Capacity is known to be positive before it is
// widened to unsigned.
void CopyOut(const std::u16string& s, QVReImportChar* buffer, int32_t capacity) {
  if (!buffer || capacity <= 0) return;
  if (static_cast<uint64_t>(s.size()) + 1 <= static_cast<uint64_t>(capacity)) {
    std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  } else {
    buffer[0] = 0;
  }
}

// Each string is its own block of exactly length + 1 units, from the C heap so that
// QVReImport_V2_Free releases it with the same allocator.
QVReImportChar* Duplicate(const std::u16string& s) {
  // An empty text is reported as NULL, so a field that is not NULL holds at least one unit.
  if (s.empty()) return nullptr;
  void* block = std::malloc((s.size() + 1) * sizeof(char16_t));
  // QVReImport_V2 catches this and releases the strings already stored in its record.
  if (!block) throw std::bad_alloc();
  std::memcpy(block, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  return static_cast<QVReImportChar*>(block);
}

// Clearing the pointers lets a record emptied after a failure go through QVReImport_V2_Free later
// without a double free.
void FreeStrings(ReImportResult* r) {
  std::free(r->link);
  std::free(r->torrentPath);
  std::free(r->httpText);
  r->link = r->torrentPath = r->httpText = nullptr;
}

// The call up to its commit, shared by both exports: what the host is told is made while
// a failure still changes nothing.
qv::ImportResult LoadAndPrepare(qv::ImportJob& job, qv::JobResults& results) {
  qv::ImportResult rc = job.Locate();
  if (rc == qv::kOk) rc = job.Load();
  if (rc == qv::kOk) results = qv::PrepareResults(job);
  return rc;
}

}  // namespace

extern "C" QVREIMPORT_API int32_t QVREIMPORT_CALL
QVReImport(const QVReImportChar* tempPath, const QVReImportChar* configDir, uint32_t* taskType,
           QVReImportChar* linkBuffer, int32_t* linkLength, QVReImportChar* torrentBuffer,
           int32_t* torrentLength) {
  // taskType is written at the end of a committed migration; refusing it up front is
  // the only way not to crash after the files were already changed.
  if (!tempPath || !taskType) return qv::kNoTask;
  // A buffer without its capacity cannot be written safely.
  if (!linkLength) linkBuffer = nullptr;
  if (!torrentLength) torrentBuffer = nullptr;
  // The call's text services and, in the Windows DLL, the run time's exception state:
  // made for this call on this thread, gone when it returns.
  qv::platform::CallScope scope;
  try {
    qv::ImportJob job(FromC(tempPath), FromC(configDir));
    qv::JobResults results;
    qv::ImportResult rc = LoadAndPrepare(job, results);
    if (rc != qv::kOk) return rc;
    rc = job.Commit();
    if (rc != qv::kOk) return rc;
    // Committed: from here on nothing allocates.
    if (linkBuffer) CopyOut(results.link, linkBuffer, *linkLength);
    if (torrentBuffer) CopyOut(results.torrentPath, torrentBuffer, *torrentLength);
    if (linkLength) *linkLength = static_cast<int32_t>(results.link.size());
    if (torrentLength) *torrentLength = static_cast<int32_t>(results.torrentPath.size());
    *taskType = results.taskType;
    return qv::kOk;
  } catch (...) {
    return qv::kLoadFailed;
  }
}

extern "C" QVREIMPORT_API int32_t QVREIMPORT_CALL QVReImport_V2(const QVReImportChar* tempPath,
                                                                const QVReImportChar* configDir,
                                                                ReImportResult** result) {
  if (!tempPath || !configDir || !result) return qv::kNoTask;
  auto* record = static_cast<ReImportResult*>(std::calloc(1, sizeof(ReImportResult)));
  if (!record) {
    *result = nullptr;
    return qv::kLoadFailed;
  }
  record->httpFlag = 0xFFFFFFFFu;
  *result = record;
  qv::platform::CallScope scope;
  try {
    qv::ImportJob job(FromC(tempPath), FromC(configDir));
    qv::JobResults results;
    qv::ImportResult rc = LoadAndPrepare(job, results);
    if (rc != qv::kOk) return rc;
    // The record's strings are made before the commit, while a failure changes nothing.
    record->link = Duplicate(results.link);
    record->torrentPath = Duplicate(results.torrentPath);
    record->httpText = Duplicate(results.haveHttpInfo ? results.http.HttpText : std::u16string());
    rc = job.Commit();
    if (rc != qv::kOk) {
      FreeStrings(record);
      return rc;
    }
    if (results.haveHttpInfo) record->httpFlag = results.http.HttpFlag;
    record->taskType = results.taskType;
    return qv::kOk;
  } catch (...) {
    FreeStrings(record);
    record->taskType = 0;
    record->httpFlag = 0xFFFFFFFFu;
    return qv::kLoadFailed;
  }
}

// The strings go first because their pointers are stored in the record.
extern "C" QVREIMPORT_API void QVREIMPORT_CALL QVReImport_V2_Free(ReImportResult* result) {
  if (!result) return;
  FreeStrings(result);
  std::free(result);
}
