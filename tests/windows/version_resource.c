/* Prints a DLL's version resource the way Windows reads it (version.dll), one
 * "name value" line each: the fixed file and product versions, then the strings of the
 * first translation. Test-only; the distribution test compares the lines.
 *   version_resource PATH_TO_DLL */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void print_ascii(const wchar_t* s) {
  for (; *s; ++s) putchar(*s < 0x80 ? (int)*s : '?');
}

/* Exits with 2 for a wrong argument count, 1 when the resource or its fixed part or translation
   cannot be read, and 0 otherwise. A missing string is no failure. */
int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 2;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    printf("no version resource (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  void* info = malloc(size);
  if (!info || !GetFileVersionInfoW(argv[1], 0, size, info)) return 1;

  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  /* The pointers VerQueryValueW hands back lie inside info, so that block must stay allocated
     until the last string is printed. */
  if (!VerQueryValueW(info, L"\\", (void**)&fixed, &length) || length < sizeof *fixed ||
      fixed->dwSignature != 0xFEEF04BD) {
    printf("no fixed file information\n");
    return 1;
  }
  /* Each 32-bit half packs two 16-bit numbers, the higher one first: 0x00010002 and 0x00030004
     print as 1.2.3.4. */
  printf("fixed-file %lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwFileVersionMS),
         (unsigned long)LOWORD(fixed->dwFileVersionMS),
         (unsigned long)HIWORD(fixed->dwFileVersionLS),
         (unsigned long)LOWORD(fixed->dwFileVersionLS));
  printf("fixed-product %lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwProductVersionMS),
         (unsigned long)LOWORD(fixed->dwProductVersionMS),
         (unsigned long)HIWORD(fixed->dwProductVersionLS),
         (unsigned long)LOWORD(fixed->dwProductVersionLS));

  WORD* translation = NULL;
  if (!VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&translation, &length) ||
      length < 2 * sizeof(WORD)) {
    printf("no translation\n");
    return 1;
  }
  static const wchar_t* const names[] = {L"FileDescription",  L"FileVersion", L"InternalName",
                                         L"OriginalFilename", L"ProductName", L"ProductVersion"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    wchar_t key[128];
    /* The string table is named by language and code page as eight hex digits: 0x0409 and 0x04b0
       give \StringFileInfo\040904b0\FileVersion. */
    swprintf(key, sizeof key / sizeof key[0], L"\\StringFileInfo\\%04x%04x\\%ls", translation[0],
             translation[1], names[i]);
    wchar_t* value = NULL;
    print_ascii(names[i]);
    putchar(' ');
    /* An absent string still gets its line, the name followed by a space, so the line count stays
       the same. */
    if (VerQueryValueW(info, key, (void**)&value, &length) && value) print_ascii(value);
    putchar('\n');
  }
  free(info);
  LocalFree(argv);
  return 0;
}
