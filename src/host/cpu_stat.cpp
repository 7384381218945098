#include "host/cpu_stat.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/file_reader.hpp"
#include "common/text.hpp"
#include "host/host_path.hpp"

namespace vesk {
namespace {

// The kernel's USER_HZ as exported in /proc is 100 on every architecture we
// run on; asking sysconf would only add a way to disagree with the server.
constexpr double kTicksPerSecond = 100;

std::optional<double> parseSeconds(std::string_view token) {
  double ticks = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), ticks);
  if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(ticks)) return std::nullopt;
  return ticks / kTicksPerSecond;
}

// An unreadable stat file is a reading without records: the figure is 0
// until two readings agree in their count again.
std::vector<CpuTimes> readingOrEmpty() {
  auto reading = readCpuTimes();
  if (!reading) return {};
  return std::move(*reading);
}

}  // namespace

std::optional<CpuTimes> parseCpuTimes(std::string_view firstLine) {
  // Label plus the ten counters the kernel has printed since 2.6.33; later
  // columns, if a kernel ever adds some, are not ours to read.
  std::array<std::string_view, 11> fields;
  const std::size_t count = splitFields<AsciiSpace>(firstLine, fields);
  if (count < 8 || !fields[0].starts_with("cpu")) return std::nullopt;

  std::array<double, 10> seconds{};
  for (std::size_t i = 1; i < count; ++i) {
    auto value = parseSeconds(fields[i]);
    if (!value) return std::nullopt;
    seconds[i - 1] = *value;
  }
  CpuTimes t;
  t.CPU = std::string(fields[0]);
  t.User = seconds[0];
  t.Nice = seconds[1];
  t.System = seconds[2];
  t.Idle = seconds[3];
  t.Iowait = seconds[4];
  t.Irq = seconds[5];
  t.Softirq = seconds[6];
  t.Steal = seconds[7];
  t.Guest = seconds[8];
  t.GuestNice = seconds[9];
  return t;
}

double cpuTotal(const CpuTimes& t) {
  // Guest time is already inside user (and guest_nice inside nice). Adding
  // then subtracting, rather than leaving them out, keeps the rounding of
  // the sum the server has always received.
  double total = t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal + t.Guest + t.GuestNice;
  return total - t.Guest - t.GuestNice;
}

double cpuBusy(const CpuTimes& t) { return cpuTotal(t) - t.Idle - t.Iowait; }

double cpuUsage(const CpuTimes& prev, const CpuTimes& cur) {
  const double busyPrev = cpuBusy(prev);
  const double busyCur = cpuBusy(cur);
  if (busyCur <= busyPrev) return 0;
  const double totalPrev = cpuTotal(prev);
  const double totalCur = cpuTotal(cur);
  // Idle or iowait can go backwards on some kernels (iowait is an estimate).
  if (totalCur <= totalPrev) return 100;
  double usage = (busyCur - busyPrev) / (totalCur - totalPrev) * 100;
  if (usage < 0) usage = 0;
  if (usage > 100) usage = 100;
  return usage;
}

Expected<std::vector<double>> cpuUsages(const std::vector<CpuTimes>& prev, const std::vector<CpuTimes>& cur) {
  if (prev.size() != cur.size()) {
    return Error{"received two CPU counts: " + std::to_string(prev.size()) + " != " + std::to_string(cur.size())};
  }
  std::vector<double> usages;
  usages.reserve(cur.size());
  for (std::size_t i = 0; i < cur.size(); ++i) usages.push_back(cpuUsage(prev[i], cur[i]));
  return usages;
}

Expected<std::vector<CpuTimes>> readCpuTimes() {
  auto line = readFirstLine(hostProcPath("stat"));
  if (!line) return line.error();
  std::vector<CpuTimes> reading;
  if (auto times = parseCpuTimes(*line)) reading.push_back(std::move(*times));
  return reading;
}

CpuSampler::CpuSampler() : stored_(readingOrEmpty()) {}

Expected<std::vector<double>> CpuSampler::sample() {
  std::vector<CpuTimes> previous = std::exchange(stored_, readingOrEmpty());
  return cpuUsages(previous, stored_);
}

}  // namespace vesk
