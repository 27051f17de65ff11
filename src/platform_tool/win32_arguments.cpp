// The program's wide command line. A file of its own: only the tool uses it, and so only
// the tool imports the shell's parser.
#include <windows.h>

#include <shellapi.h>

#include "base/utf.h"
#include "platform_tool/console.h"

namespace qv::platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    // The run-time library split the same line; should the two ever disagree, argv is
    // what main was given.
    if (wide) ::LocalFree(wide);
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 0; i < count; ++i) {
    const std::u16string units(reinterpret_cast<const char16_t*>(wide[i]));
    out.push_back(Utf16ToUtf8(units));
  }
  ::LocalFree(wide);
  return out;
}

}  // namespace qv::platform
