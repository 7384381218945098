#pragma once
// Threads of this test process, for tests of collectors' worker threads.

#include <filesystem>
#include <thread>

namespace vesk::test {

// Some runtimes (ThreadSanitizer) start a thread of their own at the first
// thread a program makes; start and join one first so the count is settled.
inline void settleRuntimeThreads() {
  std::thread([] {}).join();
}

inline int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace vesk::test
