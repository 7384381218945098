// Process names come from files that any user shapes: the Name line of
// status (after prctl or a renamed executable) and the command line. The
// name found must be a piece of what was there, and a base name is one path
// element.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "host/processes.hpp"

namespace {

// Whether `part` lies inside `whole` (a view into it, not a copy).
bool within(std::string_view part, std::string_view whole) {
  std::less_equal<const char*> le;
  return part.empty() || (le(whole.data(), part.data()) && le(part.data() + part.size(), whole.data() + whole.size()));
}

void checkBaseName(std::string_view cmdline) {
  const std::string_view base = vesk::commandBaseName(cmdline);
  if (base.empty()) std::abort();
  if (base != "/" && base.find('/') != std::string_view::npos) std::abort();
  if (base.find('\0') != std::string_view::npos) std::abort();
  if (base != "." && !within(base, cmdline)) std::abort();
  // The first argument alone gives the same name, whatever follows it.
  const std::string first(cmdline.substr(0, cmdline.find('\0')));
  if (!first.empty() && vesk::commandBaseName(first) != base) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto name = vesk::parseStatusName(input)) {
    if (!within(*name, input)) std::abort();
    if (name->find('\n') != std::string_view::npos) std::abort();
    if (!name->empty()) {
      for (char edge : {name->front(), name->back()}) {
        if (edge == ' ' || edge == '\t') std::abort();
      }
    }
  }
  // A line under a key nobody reads changes nothing.
  std::string junk(input.substr(0, 16));
  for (char& c : junk) {
    if (c == '\n') c = ' ';
  }
  const std::string longer = std::string(input) + "\nUnknownKey:\t" + junk + "\n";
  const auto before = vesk::parseStatusName(input);
  const auto after = vesk::parseStatusName(longer);
  if (before.has_value() != after.has_value() || (before && *before != *after)) std::abort();

  checkBaseName(input);
  return 0;
}
