#pragma once

#include <string>

namespace vesk {

// The update server's version document.
struct VersionInfo {
  std::string Version;
  std::string URLWindows;
  std::string URLLinux;
};

}  // namespace vesk
