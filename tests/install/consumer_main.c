/* A host program built against an installed QVReImport: migrates the download named on
 * its command line with the integration guide's example code. */
#include <string.h>

#include "integration_example.c"

int main(int argc, char** argv) {
  QVReImportChar path[4096];
  size_t n;
  if (argc < 2) return 2;
  n = strlen(argv[1]);
  if (n >= sizeof path / sizeof path[0]) return 2;
  /* The test passes ASCII paths only. */
  for (size_t i = 0; i <= n; ++i) path[i] = (QVReImportChar)(unsigned char)argv[1][i];
  {
    static const QVReImportChar empty[1] = {0};
    return migrate_one(path, empty);
  }
}
