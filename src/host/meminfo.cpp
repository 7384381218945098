#include "host/meminfo.hpp"

#include <array>
#include <optional>
#include <string>

#include "common/file_reader.hpp"
#include "common/text.hpp"
#include "host/host_path.hpp"

namespace vesk {
namespace {

// meminfo is about 1.5 KiB: one read.
constexpr std::size_t kMeminfoPieceBytes = 4096;

// Every key whose value must be a number; the first five feed the figure.
// Other keys (newer kernels add some every few releases) are not checked.
constexpr std::array<std::string_view, 39> kKnownKeys = {
    "MemTotal",       "MemFree",        "Buffers",         "Cached",         "SReclaimable",   "Slab",
    "Dirty",          "Shmem",          "Active",          "Mapped",         "LowFree",        "HighFree",
    "Inactive",       "LowTotal",       "SwapFree",        "HighTotal",      "SwapTotal",      "Writeback",
    "PageTables",     "SUnreclaim",     "SwapCached",      "CommitLimit",    "Unevictable",    "VmallocUsed",
    "Active(anon)",   "Active(file)",   "Committed_AS",    "Hugepagesize",   "MemAvailable",   "VmallocChunk",
    "VmallocTotal",   "WritebackTmp",   "AnonHugePages",   "HugePages_Free", "HugePages_Rsvd", "HugePages_Surp",
    "Inactive(anon)", "Inactive(file)", "HugePages_Total",
};

// Digits only, every " kB" in the value dropped first; nothing past 2^64-1.
std::optional<std::uint64_t> parseKilobytes(std::string_view value) {
  constexpr std::string_view kUnit = " kB";
  std::uint64_t n = 0;
  bool sawDigit = false;
  for (std::size_t i = 0; i < value.size();) {
    if (value.compare(i, kUnit.size(), kUnit) == 0) {
      i += kUnit.size();
      continue;
    }
    char c = value[i++];
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
    sawDigit = true;
  }
  if (!sawDigit) return std::nullopt;
  return n;
}

std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 80;
  std::string out = "\"";
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out.append("...");
  out.push_back('"');
  return out;
}

class MeminfoScan {
 public:
  // Takes one line; an error ends the scan.
  std::optional<Error> line(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) return {};
    std::string_view key = trim(line.substr(0, colon));
    std::size_t index = 0;
    while (index < kKnownKeys.size() && kKnownKeys[index] != key) ++index;
    if (index == kKnownKeys.size()) return {};
    std::string_view rawValue = trim(line.substr(colon + 1));
    auto kilobytes = parseKilobytes(rawValue);
    if (!kilobytes) return Error{"meminfo: invalid value for " + std::string(key) + ": " + quoted(rawValue)};
    std::uint64_t bytes = *kilobytes * 1024;
    switch (index) {
      case 0:
        stats_.Total = bytes;
        break;
      case 1:
        stats_.Free = bytes;
        break;
      case 2:
        stats_.Buffers = bytes;
        break;
      case 3:
        stats_.Cached = bytes;
        break;
      case 4:
        stats_.SReclaimable = bytes;
        break;
      default:
        break;
    }
    return {};
  }

  MemoryStats finish() const {
    MemoryStats s = stats_;
    s.Cached += s.SReclaimable;
    // Counts that do not add up (a torn or faked file) give 0, not a
    // subtraction wrapped round to nearly 2^64.
    const bool addsUp = s.Free <= s.Total && s.Buffers <= s.Total - s.Free && s.Cached <= s.Total - s.Free - s.Buffers;
    if (addsUp) s.Used = s.Total - s.Free - s.Buffers - s.Cached;
    // Divide, then scale: the order shows in the last digits the server gets.
    if (addsUp && s.Total != 0) s.UsedPercent = static_cast<double>(s.Used) / static_cast<double>(s.Total) * 100;
    return s;
  }

 private:
  MemoryStats stats_;
};

}  // namespace

Expected<MemoryStats> parseMemoryStats(std::string_view text) {
  MeminfoScan scan;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto error = scan.line(line)) return *error;
  }
  return scan.finish();
}

Expected<MemoryStats> readMemoryStats() {
  MeminfoScan scan;
  std::optional<Error> invalid;
  // Line by line, so a file of any size costs one piece and its longest line.
  std::string buffer;
  auto read = forEachLine(
      hostProcPath("meminfo"), buffer,
      [&](std::string_view line) {
        invalid = scan.line(line);
        return !invalid;
      },
      kMeminfoPieceBytes);
  if (invalid) return *invalid;
  // What was read whole before a read error still counts; a torn line does not.
  if (!read && read.error().Kind == ErrorKind::Open) return read.error();
  return scan.finish();
}

}  // namespace vesk
