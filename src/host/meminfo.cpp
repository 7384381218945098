#include "host/meminfo.hpp"

namespace vesk {

// Placeholder until the meminfo reader lands.
Expected<MemoryStats> readMemoryStats() { return MemoryStats{}; }

}  // namespace vesk
