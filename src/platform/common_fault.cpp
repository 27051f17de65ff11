/*
 * Holds process-wide switches that make a chosen file operation fail, call a hook or take another
 * road. ShouldFail numbers its calls with one shared counter and compares the number with the
 * positions that FailAt and RunAt arm. The other switches do not depend on the counter, and Reset
 * leaves them as they are.
 */
#include <atomic>

#include "platform/fault.h"

namespace qv::platform::fault {
namespace {
std::atomic<uint64_t> g_failAt{0};
std::atomic<uint64_t> g_count{0};
std::atomic<bool> g_forceCopy{false};
// The supplied reparse tag's entry name, kept without a destructor: the library holds no
// state that needs one.
constexpr size_t kTagNameMax = 64;
char16_t g_tagName[kTagNameMax];
std::atomic<size_t> g_tagNameSize{0};
uint32_t g_tag = 0;
std::atomic<bool> g_noLocks{false};
std::atomic<uint64_t> g_runAt{0};
std::atomic<void (*)(void*)> g_hook{nullptr};
std::atomic<void*> g_hookArg{nullptr};
}  // namespace

void FailAt(uint64_t n) {
  g_count.store(0);
  g_failAt.store(n);
}

uint64_t Count() {
  return g_count.load();
}

void Reset() {
  g_failAt.store(0);
  g_runAt.store(0);
  g_count.store(0);
}

void RunAt(uint64_t n, void (*hook)(void*), void* arg) {
  // The position is cleared first and set last, so the hook and its argument are stored before it
  // is armed.
  g_runAt.store(0);
  g_hook.store(hook);
  g_hookArg.store(arg);
  g_failAt.store(0);
  g_count.store(0);
  g_runAt.store(hook ? n : 0);
}

bool ShouldFail() {
  uint64_t at = g_failAt.load(std::memory_order_relaxed);
  // After FailAt(3) the calls get 1, 2 and 3; the third returns true and the fourth, numbered 4,
  // passes again.
  uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t run = g_runAt.load(std::memory_order_relaxed);
  if (run != 0 && n == run) {
    if (void (*hook)(void*) = g_hook.load()) hook(g_hookArg.load());
  }
  return at != 0 && n == at;
}

void ForceCopyFallback(bool on) {
  g_forceCopy.store(on);
}

bool CopyFallbackForced() {
  return g_forceCopy.load(std::memory_order_relaxed);
}

bool SupplyReparseTag(const std::u16string& name, uint32_t tag) {
  // Size zero means no name is supplied. A name of 65 units is refused after this store, so the
  // earlier name is dropped too.
  g_tagNameSize.store(0);
  if (name.size() > kTagNameMax) return false;
  name.copy(g_tagName, name.size());
  g_tag = tag;
  g_tagNameSize.store(name.size());
  return true;
}

bool SuppliedReparseTag(std::u16string_view name, uint32_t& tag) {
  const size_t size = g_tagNameSize.load(std::memory_order_relaxed);
  if (size == 0 || name != std::u16string_view(g_tagName, size)) return false;
  tag = g_tag;
  return true;
}

void ForceNoLocks(bool on) {
  g_noLocks.store(on);
}

bool NoLocksForced() {
  return g_noLocks.load(std::memory_order_relaxed);
}

}  // namespace qv::platform::fault
