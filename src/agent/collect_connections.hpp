#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/report.hpp"

namespace vesk {

struct Result {
  std::optional<std::vector<Connection>> Conns;
  std::map<std::int32_t, std::string> Procs;
};

// Established and listening TCP connections with their owners, and every
// process's name, gathered on a worker within 3 s.
Result collectConnections();

}  // namespace vesk
