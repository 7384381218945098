#pragma once

#include <string>

namespace vesk {

// The update task: an hourly version check against the server that `serverURL`
// points at. Runs for the life of the process; call it on a thread of its own.
void startUpdater(std::string serverURL);

}  // namespace vesk
