#pragma once

#include <string>

#include "common/stop_signal.hpp"

namespace vesk {

// The report loop: one report every report period until `stop` is raised.
void runAgent(const std::string& serverURL, const StopSignal& stop);

// The node name when usable, else /proc/sys/kernel/hostname, else "".
std::string readHostname();

}  // namespace vesk
