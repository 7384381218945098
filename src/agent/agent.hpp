#pragma once

#include <string>

#include "agent/report.hpp"
#include "common/stop_signal.hpp"

namespace vesk {

// The report loop: one report every report period until `stop` is raised.
void runAgent(const std::string& serverURL, const StopSignal& stop);

// One report cycle's collection, in the cycle's order. Throws when there
// is no memory record, which costs the cycle its report.
Report collectReport(const std::string& hostname);

// The node name when usable, else /proc/sys/kernel/hostname, else "".
std::string readHostname();

}  // namespace vesk
