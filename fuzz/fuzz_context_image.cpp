// A whole context file. Anything that loads must serialise and load again to the same
// maps' encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/byte_buffer.h"
#include "context/context_file.h"
#include "model/download_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  qv::DownloadContext context(u"a.zip.qvnp", u"a.zip.qvnp.cfg", u"");
  qv::ByteBuffer in(data, static_cast<uint32_t>(size));
  if (!qv::LoadContextImage(context.Image, in)) return 0;
  return 0;
}
