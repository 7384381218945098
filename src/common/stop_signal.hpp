#pragma once
// A one-shot event: lowered at start, raised at most once, never lowered.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk {

class StopSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(m_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool raised() const {
    std::lock_guard<std::mutex> lock(m_);
    return raised_;
  }
  // Waits until the signal is raised or `deadline` passes; true when raised.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_until(lock, deadline, [this] { return raised_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace vesk
