#include "agent/collect_connections.hpp"

namespace vesk {

// Placeholder until the connection collector lands.
Result collectConnections() { return {}; }

}  // namespace vesk
