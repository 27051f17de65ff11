/*
 * Process-wide atomics number the consulted operations and fail the one whose number was armed; a
 * separate flag, untouched by Reset, forces the copying move.
 */
#include <atomic>

#include "platform/platform.h"

namespace qv::platform::fault {
namespace {
std::atomic<uint64_t> g_failAt{0};
std::atomic<uint64_t> g_count{0};
std::atomic<bool> g_forceCopy{false};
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
  g_count.store(0);
}

bool ShouldFail() {
  uint64_t at = g_failAt.load(std::memory_order_relaxed);
  uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  // After FailAt(3) the calls return false, false, true, then false again.
  return at != 0 && n == at;
}

void ForceCopyFallback(bool on) {
  g_forceCopy.store(on);
}

bool CopyFallbackForced() {
  return g_forceCopy.load(std::memory_order_relaxed);
}

}  // namespace qv::platform::fault
