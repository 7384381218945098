#pragma once
// Memory used share from HOST_PROC/meminfo.

#include <cstdint>
#include <string_view>

#include "common/expected.hpp"

namespace vesk {

struct MemoryStats {
  std::uint64_t Total = 0;
  std::uint64_t Free = 0;
  std::uint64_t Buffers = 0;
  std::uint64_t Cached = 0;  // page cache plus reclaimable slab
  std::uint64_t SReclaimable = 0;
  std::uint64_t Used = 0;
  double UsedPercent = 0;
};

Expected<MemoryStats> readMemoryStats();

}  // namespace vesk
