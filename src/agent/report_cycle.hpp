#pragma once
// One cycle's collection, apart from the loop and the HTTP client so that
// the dry-run tool links no HTTP code.

#include <string>

#include "agent/report.hpp"
#include "host/cpu_stat.hpp"

namespace vesk {

// One report cycle's collection, in the cycle's order, the CPU figure
// from `cpu` since its last sample. Throws when there is no memory record,
// which costs the cycle its report.
Report collectReport(const std::string& hostname, CpuSampler& cpu);

// The node name when usable, else /proc/sys/kernel/hostname, else "".
std::string readHostname();

}  // namespace vesk
