#pragma once
// CPU busy share from the first line of HOST_PROC/stat.

#include <vector>

#include "common/expected.hpp"

namespace vesk {

// Busy percentage of all CPUs together since the previous call; never waits.
// Fails with "received two CPU counts: N != M" when the two readings differ in
// their number of records. Every call stores its reading for the next one.
Expected<std::vector<double>> cpuUsagePercent();

}  // namespace vesk
