#pragma once
// CPU busy share from the first line of HOST_PROC/stat.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace vesk {

// Cumulative times of one "cpu" line, in seconds. The field order is ours,
// not the file's (the file has user, nice, system, idle, ...).
struct CpuTimes {
  std::string CPU;
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
};

// One "cpu..." line with at least 8 fields; nothing for anything else.
std::optional<CpuTimes> parseCpuTimes(std::string_view firstLine);

double cpuTotal(const CpuTimes& t);
double cpuBusy(const CpuTimes& t);

// Busy percentage between two readings of the same CPU, within [0, 100].
double cpuUsage(const CpuTimes& prev, const CpuTimes& cur);

// Usages of two readings paired by position; fails when their counts differ.
Expected<std::vector<double>> cpuUsages(const std::vector<CpuTimes>& prev, const std::vector<CpuTimes>& cur);

// The first line of hostProcPath("stat") as a reading of zero or one record
// (none when the line does not parse); fails when the file cannot be read.
Expected<std::vector<CpuTimes>> readCpuTimes();

// Busy percentage of all CPUs together between readings of the stat file.
// Its owner (the agent loop, a dry run) makes it before the first cycle, so
// that the first sample already covers a span; used from one thread.
class CpuSampler {
 public:
  CpuSampler();

  // Since the previous sample, or since the sampler was made; never waits.
  // Fails with "received two CPU counts: N != M" when the two readings differ
  // in their number of records. Every call stores its reading for the next.
  Expected<std::vector<double>> sample();

 private:
  std::vector<CpuTimes> stored_;
};

}  // namespace vesk
