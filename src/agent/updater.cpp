#include "agent/updater.hpp"

namespace vesk {

// Placeholder until the update check lands.
void startUpdater(std::string) {}

}  // namespace vesk
