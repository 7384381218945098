#include "host/local_ip.hpp"

namespace vesk {

// Placeholder until the route probe lands.
std::string getLocalIP() { return "127.0.0.1"; }

}  // namespace vesk
