/*
 * Tells whether standard error is a terminal; a closed descriptor gives false.
 */
#include <unistd.h>

#include "platform/platform.h"

namespace qv::platform {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace qv::platform
