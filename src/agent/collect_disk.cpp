#include "agent/collect_disk.hpp"

namespace vesk {

// Placeholder until the disk collector lands.
std::optional<std::vector<DiskUsage>> collectDisk() { return std::nullopt; }

}  // namespace vesk
