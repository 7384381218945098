#include "agent/report_cycle.hpp"

#include <fcntl.h>
#include <sys/utsname.h>

#include <ctime>
#include <stdexcept>

#include "agent/collect_connections.hpp"
#include "agent/collect_disk.hpp"
#include "common/file_reader.hpp"
#include "host/local_ip.hpp"
#include "host/meminfo.hpp"

namespace vesk {

namespace {

constexpr std::size_t kHostnameReadBytes = 512;

}  // namespace

std::string readHostname() {
  utsname u{};
  if (::uname(&u) == 0) {
    std::string_view node(u.nodename);
    if (!node.empty() && node.size() < 64) return std::string(node);
  }
  // A fixed path: the host name is the kernel's, never a moved /proc. The
  // kernel holds at most 64 bytes of it.
  std::string name;
  if (!readFileAt(AT_FDCWD, "/proc/sys/kernel/hostname", name, kHostnameReadBytes)) return "";
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

Report collectReport(const std::string& hostname, CpuSampler& cpu) {
  double cpuVal = 0;
  if (auto usage = cpu.sample(); usage && !usage->empty()) cpuVal = usage->front();
  auto memory = readMemoryStats();
  // No meminfo to open reads as an empty one: a figure of 0, not a lost report.
  if (!memory && memory.error().Kind == ErrorKind::Open) memory = MemoryStats{};
  auto disks = collectDisk();
  SocketResult collected = collectSockets();

  std::optional<std::vector<Process>> procs;
  for (auto& [pid, name] : collected.Procs) {
    if (!procs) {
      procs.emplace();
      procs->reserve(collected.Procs.size());
    }
    procs->push_back(Process{pid, std::move(name)});
  }

  std::string ip = getLocalIP();
  auto timestamp = static_cast<double>(std::time(nullptr));
  std::string cpuText = percentText(cpuVal);
  // The collectors have run (and logged) by now; without a memory record
  // there is no report this cycle.
  if (!memory) throw std::runtime_error("memory statistics unavailable: " + memory.error().Message);
  std::string memText = percentText(memory->UsedPercent);

  std::optional<ConnectionList> conns;
  if (collected.Conns) conns.emplace(std::move(*collected.Conns));
  return Report{hostname,           std::move(ip),    timestamp,        std::move(cpuText),
                std::move(memText), std::move(disks), std::move(conns), std::move(procs)};
}

}  // namespace vesk
