// The call slot as a POSIX thread key without a destructor.
#include <pthread.h>

#include "platform/call_slot.h"

namespace qv::platform::detail {
namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_haveKey = false;

void MakeKey() {
  g_haveKey = ::pthread_key_create(&g_key, nullptr) == 0;
}

bool HaveKey() {
  ::pthread_once(&g_once, MakeKey);
  return g_haveKey;
}

// The shared library gives its key back when it is unloaded.
__attribute__((destructor)) void DeleteKey() {
  ReleaseSlot();
}

}  // namespace

void* SlotValue() {
  return HaveKey() ? ::pthread_getspecific(g_key) : nullptr;
}

bool SetSlotValue(void* value) {
  return HaveKey() && ::pthread_setspecific(g_key, value) == 0;
}

void ReleaseSlot() {
  if (g_haveKey) ::pthread_key_delete(g_key);
  g_haveKey = false;
}

}  // namespace qv::platform::detail
