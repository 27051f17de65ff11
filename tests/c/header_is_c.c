#include "qvreimport.h"

/* Compiles only when the public header is valid strict C. */
typedef char layout_is_40_bytes[sizeof(void*) != 8 || sizeof(ReImportResult) == 40 ? 1 : -1];

int qv_header_probe(void) {
  ReImportResult r = {0};
  return (int)r.taskType + QVREIMPORT_TORRENT_NOT_FOUND;
}
