// Every header of the library's platform layer at once, for code outside the library
// (tests, benchmarks, fuzz targets) that uses much of it. The library's own sources
// include the narrow headers they use; the tool's platform services are in
// platform_tool/, which this does not reach.
#pragma once

#include "platform/call_scope.h"
#include "platform/code_pages.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/temporary_names.h"
#include "platform/worker.h"
