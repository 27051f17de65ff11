// The DLL's entry point. All start-up work is static initialisation, which the run-time
// library performs before this is called; nothing is left to do on attach or detach.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
