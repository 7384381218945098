// Log lines and shown URLs take text from outside: a log line must stay one
// line, and masking a URL must be stable and keep everything but a password.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/logger.hpp"
#include "common/url.hpp"
#include "host/host_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string line = vesk::escapeLogMessage(input);
  if (line.empty() || line.back() != '\n') std::abort();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
  }

  std::string shown = vesk::displayURL(input);
  if (vesk::displayURL(shown) != shown) std::abort();
  if (shown != input && shown.find("***") == std::string::npos) std::abort();

  std::string clean = vesk::cleanPath(input);
  if (vesk::cleanPath(clean) != clean) std::abort();
  if (clean.size() > 1 && clean.back() == '/') std::abort();
  return 0;
}
