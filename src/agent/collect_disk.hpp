#pragma once

#include <optional>
#include <vector>

#include "agent/report.hpp"

namespace vesk {

// Space figures of the real filesystems, gathered on a worker within 2 s:
// absent when the listing fails, empty when the worker runs out of time.
std::optional<std::vector<DiskUsage>> collectDisk();

}  // namespace vesk
