#pragma once

#include <string>

#include "common/stop_signal.hpp"

namespace vesk {

// The report loop: one report every report period until `stop` is raised.
void runAgent(const std::string& serverURL, const StopSignal& stop);

}  // namespace vesk
