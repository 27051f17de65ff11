// The progress bar of the commands that read downloads' data (verify, export) on
// standard error, shown only when standard error is a terminal.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "cli.h"
#include "platform_tool/console.h"

namespace qvtool {

// A bar of downloads done, the one under way counted by the share of its bytes read,
// redrawn at most ten times a second from whichever thread has just read.
class ReadProgress {
  using Clock = std::chrono::steady_clock;

 public:
  ReadProgress(size_t total, std::atomic<uint64_t>& bytes)
      : total_(total), bytes_(bytes), shown_(qv::platform::StderrIsTerminal() && total > 0) {}
  // The download under way is about to read n bytes.
  void Plan(uint64_t n) {
    base_ = bytes_.load();
    planned_ = n;
  }
  void Draw(size_t done, bool force) {
    if (!shown_) return;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const uint64_t read = bytes_.load();
    double part = 0;
    if (!force && planned_.load() > 0) {
      part =
          std::min(1.0, static_cast<double>(read - base_.load()) / static_cast<double>(planned_));
    }
    const int width = 30;
    const int filled = static_cast<int>(width * (static_cast<double>(done) + part) / total_);
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu, %s read   ", filled,
                 "==============================", width - filled, "", done, total_,
                 HumanSize(static_cast<double>(read)).c_str());
    if (force && done == total_) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  // Takes the bar off its line, so that a result line printed next on the same terminal
  // starts clean; the next Draw puts it back below.
  void Erase() {
    if (!shown_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "\r%*s\r", 80, "");
    std::fflush(stderr);
  }
  bool shown() const { return shown_; }

 private:
  size_t total_;
  std::atomic<uint64_t>& bytes_;
  std::atomic<uint64_t> base_{0}, planned_{0};
  bool shown_;
  std::mutex mutex_;
  Clock::time_point last_{};
};

}  // namespace qvtool
