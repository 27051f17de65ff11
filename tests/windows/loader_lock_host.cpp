// A host DLL that migrates a download from its own DllMain, under the loader lock, where no
// new thread can begin: the call must end all the same. The task and configuration paths
// come from QV_HOST_TASK and QV_HOST_CONFIG; the result is left in HostResult (-1: no call).
#include <windows.h>

#include "qvreimport.h"

extern "C" {
__declspec(dllexport) int32_t HostResult = -1;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t task[1024] = {};
  wchar_t config[1024] = {};
  if (::GetEnvironmentVariableW(L"QV_HOST_TASK", task, 1024) == 0 ||
      ::GetEnvironmentVariableW(L"QV_HOST_CONFIG", config, 1024) == 0) {
    return TRUE;
  }
  ReImportResult* record = nullptr;
  HostResult = QVReImport_V2(task, config, &record);
  QVReImport_V2_Free(record);
  return TRUE;
}
