// Peak memory of the benchmarks: a counting replacement of the global operator new and
// delete that records the bytes live at any moment while counting is on. Being global, it
// sees a peer library's allocations as well as ours; memory taken with malloc directly
// would not be seen. It replaces the operators of the whole program, so exactly one
// source of a benchmark program includes this header.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qvbench {
inline std::atomic<int64_t> g_live{0};
inline std::atomic<int64_t> g_peak{0};
// Counting is on only while memory is measured, so the timed runs pay no atomics.
inline std::atomic<bool> g_counting{false};

// Each block carries its size, its header width and whether it was counted in a header
// of at least 32 bytes (as wide as its alignment when that is more).
inline void* CountedAlloc(size_t size, size_t align) {
  size_t header = align < 32 ? 32 : align;
  // malloc already aligns to 16; aligned_alloc would take a slower path for every block.
  void* raw = header == 32
                  ? std::malloc(header + size)
                  : std::aligned_alloc(header, ((header + size + header - 1) / header) * header);
  if (!raw) throw std::bad_alloc();
  auto* base = static_cast<char*>(raw);
  *reinterpret_cast<size_t*>(base + header - sizeof(size_t)) = size;
  *reinterpret_cast<size_t*>(base + header - 2 * sizeof(size_t)) = header;
  *reinterpret_cast<size_t*>(base + header - 3 * sizeof(size_t)) = 0;
  if (g_counting.load(std::memory_order_relaxed)) {
    *reinterpret_cast<size_t*>(base + header - 3 * sizeof(size_t)) = 1;
    int64_t now = g_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return base + header;
}

inline void CountedFree(void* p) {
  if (!p) return;
  auto* user = static_cast<char*>(p);
  size_t size = *reinterpret_cast<size_t*>(user - sizeof(size_t));
  size_t header = *reinterpret_cast<size_t*>(user - 2 * sizeof(size_t));
  // Only blocks counted when made are uncounted when freed.
  if (*reinterpret_cast<size_t*>(user - 3 * sizeof(size_t)))
    g_live.fetch_sub(static_cast<int64_t>(size));
  std::free(user - header);
}
}  // namespace qvbench

void* operator new(size_t n) {
  return qvbench::CountedAlloc(n, 16);
}
void* operator new[](size_t n) {
  return qvbench::CountedAlloc(n, 16);
}
void* operator new(size_t n, std::align_val_t a) {
  return qvbench::CountedAlloc(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return qvbench::CountedAlloc(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return qvbench::CountedAlloc(n, 16);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return qvbench::CountedAlloc(n, 16);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  qvbench::CountedFree(p);
}
void operator delete[](void* p) noexcept {
  qvbench::CountedFree(p);
}
void operator delete(void* p, size_t) noexcept {
  qvbench::CountedFree(p);
}
void operator delete[](void* p, size_t) noexcept {
  qvbench::CountedFree(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  qvbench::CountedFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  qvbench::CountedFree(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  qvbench::CountedFree(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  qvbench::CountedFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  qvbench::CountedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  qvbench::CountedFree(p);
}

namespace qvbench {

// Bytes allocated above what was live when f started, at the highest point during f.
template <typename F>
int64_t PeakBytes(F f) {
  const int64_t before = g_live.load();
  g_peak.store(before);
  g_counting.store(true);
  benchmark::DoNotOptimize(f());
  g_counting.store(false);
  return g_peak.load() - before;
}

}  // namespace qvbench
