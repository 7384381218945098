#include "agent/report.hpp"

#include <cmath>
#include <cstdio>

namespace vesk {

std::string percentText(double value) {
  if (std::isnan(value)) return "NaN%";
  if (std::isinf(value)) return value > 0 ? "+Inf%" : "-Inf%";
  // glibc rounds the exact binary value, half to even, as the wire form needs.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.1f%%", value);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Placeholder until the JSON writer lands.
std::string encodeReport(const Report&) { return "{}"; }

}  // namespace vesk
