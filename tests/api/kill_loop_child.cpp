// The migration of one download in a process of its own, for tests that kill it at any
// moment: kill_loop_child <temporary path> <configuration folder>. Every move takes the
// road of a move across volumes. The exit status is the migration's result code.
#include "api/import_job.h"
#include "platform/platform.h"
#include "text/text.h"

int main(int argc, char** argv) {
  if (argc != 3) return 100;
  qv::platform::fault::ForceCopyFallback(true);
  qv::ImportJob job(qv::Utf8ToUtf16(argv[1]), qv::Utf8ToUtf16(argv[2]));
  return job.Run();
}
