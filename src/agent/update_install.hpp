#pragma once

#include "agent/version_info.hpp"

namespace vesk {

// Downloads, verifies and installs the offered build, restarts the service
// and ends the process. Returns only when the installation failed.
void doUpdate(const VersionInfo& info);

}  // namespace vesk
