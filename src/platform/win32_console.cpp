/*
 * Tells whether standard error goes to a console.
 */
#include <windows.h>

#include "platform/platform.h"

namespace qv::platform {

bool StderrIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode fails when stderr is a file or pipe.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace qv::platform
