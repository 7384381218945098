#include "agent/update_install.hpp"

#include "common/logger.hpp"

namespace vesk {

// Placeholder until the installation lands.
void doUpdate(const VersionInfo& info) {
  if (info.URLLinux.empty()) logLine("Download failed: Get \"\": unsupported protocol scheme \"\"");
}

}  // namespace vesk
