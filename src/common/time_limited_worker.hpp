#pragma once
// Runs one piece of work on a thread of its own and waits for its result at
// most a time limit. A worker that misses the limit is neither stopped nor
// awaited: it runs to its end and its result is dropped with its mailbox, so
// it can never reach a later call.
//
// A read that never returns (a stalled filesystem) holds its thread for good,
// so each caller keeps a count of its live workers and starts none while
// kMaxLiveWorkers are alive: the call then ends at once as if the limit had
// passed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vesk {

inline constexpr int kMaxLiveWorkers = 4;

enum class WorkerOutcome {
  Done,      // the result arrived in time
  TimedOut,  // the limit passed, or no room for another live worker
  Failed,    // the work threw, or no thread could be started
};

template <class T>
struct WorkerResult {
  WorkerOutcome Outcome = WorkerOutcome::TimedOut;
  std::optional<T> Value;  // set only when Outcome is Done
};

namespace detail {
template <class T>
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  bool deposited = false;
  bool failed = false;
  std::optional<T> value;
};
}  // namespace detail

// `liveWorkers` must outlive every worker (a static counter of the collector).
template <class T, class Work>
WorkerResult<T> runWithTimeLimit(std::atomic<int>& liveWorkers, std::chrono::milliseconds limit, Work work) {
  // Reserve a place first so that two callers cannot both take the last one.
  if (liveWorkers.fetch_add(1) >= kMaxLiveWorkers) {
    liveWorkers.fetch_sub(1);
    return {WorkerOutcome::TimedOut, std::nullopt};
  }
  auto box = std::make_shared<detail::Mailbox<T>>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    std::thread([box, &liveWorkers, work = std::move(work)]() mutable {
      std::optional<T> result;
      bool failed = false;
      try {
        result.emplace(work());
      } catch (...) {
        failed = true;  // never let it reach std::terminate
      }
      {
        std::lock_guard<std::mutex> lock(box->m);
        box->value = std::move(result);
        box->failed = failed;
        box->deposited = true;
      }
      box->cv.notify_one();
      liveWorkers.fetch_sub(1);
    }).detach();
  } catch (...) {
    liveWorkers.fetch_sub(1);
    return {WorkerOutcome::Failed, std::nullopt};
  }
  std::unique_lock<std::mutex> lock(box->m);
  if (!box->cv.wait_until(lock, deadline, [&] { return box->deposited; })) {
    return {WorkerOutcome::TimedOut, std::nullopt};
  }
  if (box->failed) return {WorkerOutcome::Failed, std::nullopt};
  return {WorkerOutcome::Done, std::move(box->value)};
}

}  // namespace vesk
