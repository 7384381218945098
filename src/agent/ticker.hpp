#pragma once
// The report ticker's grid: ticks fall on creation + k * period, k >= 1.

#include <chrono>

namespace vesk {

using SteadyTime = std::chrono::steady_clock::time_point;

// The first grid point strictly after `now`. After a long cycle at most one
// tick is pending (the grid point already passed), and the one after it falls
// back on the grid instead of following at once.
inline SteadyTime nextGridPoint(SteadyTime created, std::chrono::steady_clock::duration period, SteadyTime now) {
  if (now < created) return created + period;
  auto elapsed = now - created;
  return created + (elapsed / period + 1) * period;
}

}  // namespace vesk
