#pragma once

#include <string>

namespace vesk {

// The source address the kernel's routing picks towards 8.8.8.8, in dotted
// decimal; "127.0.0.1" when there is no such route. Sends nothing.
std::string getLocalIP();

}  // namespace vesk
