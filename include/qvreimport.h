/*
 * QVReImport: migrates one unfinished download of the older download engine into the
 * on-disk form of the current engine, and reports what the download is.
 *
 * Call once per download, from any thread; different downloads may be migrated in
 * parallel, the same download never twice at once (no file is locked).
 *
 * Result codes (ImportResult): 0 Ok, 1 NoTask, 2 LoadFailed, 3 RenameFailed,
 * 4 CommitFailed, 5 TorrentNotFound.
 *
 * Strings are NUL-terminated UTF-16. QVReImportChar is wchar_t on Windows and char16_t
 * elsewhere (both 16-bit units there).
 */
#ifndef QVREIMPORT_H
#define QVREIMPORT_H

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t QVReImportChar;
#define QVREIMPORT_CALL __cdecl
#if defined(QVREIMPORT_BUILDING)
#define QVREIMPORT_API
#else
#define QVREIMPORT_API __declspec(dllimport)
#endif
#else
#if defined(__cplusplus)
typedef char16_t QVReImportChar;
#else
#include <uchar.h>
typedef char16_t QVReImportChar;
#endif
#define QVREIMPORT_CALL
#if defined(QVREIMPORT_BUILDING)
#define QVREIMPORT_API __attribute__((visibility("default")))
#else
#define QVREIMPORT_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QVREIMPORT_OK = 0,
  QVREIMPORT_NO_TASK = 1,
  QVREIMPORT_LOAD_FAILED = 2,
  QVREIMPORT_RENAME_FAILED = 3,
  QVREIMPORT_COMMIT_FAILED = 4,
  QVREIMPORT_TORRENT_NOT_FOUND = 5
};

/* Allocated by QVReImport_V2 on the library's heap; release it with QVReImport_V2_Free
 * only. Layout fixed at 40 bytes on 64-bit platforms. */
typedef struct ReImportResult {
  uint32_t taskType;              /* 1 HTTP/FTP, 2 eMule, 3 BitTorrent, 0 none */
  uint32_t reserved0;             /* always 0 */
  QVReImportChar* link;           /* download link or NULL */
  QVReImportChar* torrentPath;    /* .torrent of a BitTorrent download or NULL */
  uint32_t httpFlag;              /* HTTP/FTP: 0 or 1; otherwise 0xFFFFFFFF */
  uint32_t reserved1;             /* always 0 */
  QVReImportChar* httpText;       /* HTTP/FTP text property or NULL */
} ReImportResult;

/* Copies the link and the .torrent path into caller buffers. *linkLength and
 * *torrentLength hold the capacities in units (terminator included) on entry and the
 * full string lengths on success; a string that does not fit leaves an empty string in
 * its buffer. configDir may be NULL. Output parameters are written only on success. */
QVREIMPORT_API int32_t QVREIMPORT_CALL QVReImport(const QVReImportChar* tempPath,
                                                  const QVReImportChar* configDir,
                                                  uint32_t* taskType,
                                                  QVReImportChar* linkBuffer,
                                                  int32_t* linkLength,
                                                  QVReImportChar* torrentBuffer,
                                                  int32_t* torrentLength);

/* Stores a new record in *result whenever all three arguments are non-NULL, whatever
 * the code returned. */
QVREIMPORT_API int32_t QVREIMPORT_CALL QVReImport_V2(const QVReImportChar* tempPath,
                                                     const QVReImportChar* configDir,
                                                     ReImportResult** result);

/* Releases a record of QVReImport_V2; NULL is ignored. */
QVREIMPORT_API void QVREIMPORT_CALL QVReImport_V2_Free(ReImportResult* result);

#ifdef __cplusplus
}
#endif

#endif /* QVREIMPORT_H */
