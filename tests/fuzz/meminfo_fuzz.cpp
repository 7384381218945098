// meminfo as the kernel (or a faked HOST_PROC) writes it: the figure stays a
// percentage whatever the counts say, and lines with keys we do not know
// never change the outcome.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/meminfo.hpp"

namespace {

bool sameOutcome(const vesk::Expected<vesk::MemoryStats>& a, const vesk::Expected<vesk::MemoryStats>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a) return a.error().Message == b.error().Message;
  return a->Total == b->Total && a->Free == b->Free && a->Buffers == b->Buffers && a->Cached == b->Cached &&
         a->SReclaimable == b->SReclaimable && a->Used == b->Used &&
         std::memcmp(&a->UsedPercent, &b->UsedPercent, sizeof(double)) == 0;
}

// A value the fuzzer chose, kept on one line.
std::string junkFrom(std::string_view input) {
  std::string junk(input.substr(input.size() > 24 ? input.size() - 24 : 0));
  for (char& c : junk) {
    if (c == '\n') c = '#';
  }
  return junk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto stats = vesk::parseMemoryStats(input);
  if (stats) {
    const double p = stats->UsedPercent;
    if (!std::isfinite(p) || p < 0 || p > 100) std::abort();
    if (stats->Total == 0 && p != 0) std::abort();
    if (stats->Used > stats->Total) std::abort();
    // Counts that do not add up give 0, never a wrapped subtraction.
    if (stats->Free > stats->Total && (stats->Used != 0 || p != 0)) std::abort();
  }

  const std::string junk = junkFrom(input);
  for (const char* key : {"VeskUnknown", "Memtotal", "MemTotal2", "Percpu"}) {
    const std::string line = std::string(key) + ":" + junk;
    const std::string appended = std::string(input) + "\n" + line + "\n";
    if (!sameOutcome(stats, vesk::parseMemoryStats(appended))) std::abort();
    const std::string prepended = line + "\n" + std::string(input);
    if (!sameOutcome(stats, vesk::parseMemoryStats(prepended))) std::abort();
  }
  return 0;
}
