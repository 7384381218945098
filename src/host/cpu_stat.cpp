#include "host/cpu_stat.hpp"

namespace vesk {

// Placeholder until the stat reader lands.
Expected<std::vector<double>> cpuUsagePercent() { return std::vector<double>{}; }

}  // namespace vesk
