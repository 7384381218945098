/*
 * Checks percentText's rounding and special values, nextGridPoint's return to the tick grid after
 * late cycles, and runWithTimeLimit's outcomes and its bound on workers left running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "agent/report.hpp"
#include "agent/ticker.hpp"
#include "common/time_limited_worker.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// 12.25, 0.25 and 0.75 are exact halves and go to the even digit; the double for 12.35 lies just
// below it and the one for 0.05 just above, so they round down and up.
TEST(PercentText, RoundsTheExactValueHalfToEven) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0.0%"},
      {3.14159, "3.1%"},
      {12.25, "12.2%"},
      {12.35, "12.3%"},
      {0.05, "0.1%"},
      {99.96, "100.0%"},
      {0.25, "0.2%"},
      {0.75, "0.8%"},
      {-1.25, "-1.2%"},
      {-0.04, "-0.0%"},
      {1e20, "100000000000000000000.0%"},
      {std::nan(""), "NaN%"},
      {inf, "+Inf%"},
      {-inf, "-Inf%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentText(c.in), c.out) << c.in;
}

TEST(Ticker, TicksStayOnTheGridAfterLongCycles) {
  const SteadyTime t0{};
  const auto p = std::chrono::duration_cast<std::chrono::steady_clock::duration>(15s);
  EXPECT_EQ(nextGridPoint(t0, p, t0), t0 + 15s);
  EXPECT_EQ(nextGridPoint(t0, p, t0 + 15s), t0 + 30s);  // taken on time
  EXPECT_EQ(nextGridPoint(t0, p, t0 + 15s + 1ms), t0 + 30s);
  // A 20 s cycle from 15 s: the tick of 30 s is pending at 35 s and taken at
  // once; the one after it is 45 s, back on the grid.
  EXPECT_EQ(nextGridPoint(t0, p, t0 + 35s), t0 + 45s);
  // 100 s falls between the grid points 90 s and 105 s, so the next one is 105 s.
  EXPECT_EQ(nextGridPoint(t0, p, t0 + 100s), t0 + 105s);
}

TEST(TimeLimitedWorker, ReturnsTheResultOrTheTimeLimitOutcome) {
  // Static so the counter outlives a worker still running after the test body returns; live counts
  // workers not yet finished.
  static std::atomic<int> live{0};
  auto fast = runWithTimeLimit<int>(live, 1s, [] { return 7; });
  EXPECT_EQ(fast.Outcome, WorkerOutcome::Done);
  EXPECT_EQ(fast.Value.value(), 7);

  auto thrown = runWithTimeLimit<int>(live, 1s, []() -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(thrown.Outcome, WorkerOutcome::Failed);

  auto start = std::chrono::steady_clock::now();
  auto slow = runWithTimeLimit<int>(live, 50ms, [] {
    std::this_thread::sleep_for(300ms);
    return 1;
  });
  EXPECT_EQ(slow.Outcome, WorkerOutcome::TimedOut);
  // The call returns at the 50 ms limit while the worker sleeps on; live falls to 0 only when that
  // sleep ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  for (int i = 0; i < 50 && live.load() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(live.load(), 0);
}

TEST(TimeLimitedWorker, NeverHoldsMoreThanTheBoundOfStalledWorkers) {
  static std::atomic<int> live{0};
  static std::atomic<bool> release{false};
  for (int i = 0; i < kMaxLiveWorkers + 3; ++i) {
    auto r = runWithTimeLimit<int>(live, 20ms, [] {
      while (!release.load()) std::this_thread::sleep_for(5ms);
      return 0;
    });
    EXPECT_EQ(r.Outcome, WorkerOutcome::TimedOut);
    EXPECT_LE(live.load(), kMaxLiveWorkers);
  }
  // Only kMaxLiveWorkers workers ever start; the three extra calls time out without adding one.
  EXPECT_EQ(live.load(), kMaxLiveWorkers);
  // With no room the call ends at once instead of waiting out the limit.
  auto start = std::chrono::steady_clock::now();
  auto full = runWithTimeLimit<int>(live, 5s, [] { return 1; });
  EXPECT_EQ(full.Outcome, WorkerOutcome::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  release = true;
  for (int i = 0; i < 100 && live.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live.load(), 0);
  // Once the stalled workers end, room is free again and a fresh call completes.
  EXPECT_EQ(runWithTimeLimit<int>(live, 1s, [] { return 3; }).Outcome, WorkerOutcome::Done);
}

}  // namespace
}  // namespace vesk
