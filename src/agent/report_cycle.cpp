// One cycle's collection, apart from the loop and the HTTP client so that
// the dry-run tool links no HTTP code.

#include <sys/utsname.h>

#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "agent/agent.hpp"
#include "agent/collect_connections.hpp"
#include "agent/collect_disk.hpp"
#include "common/unique_fd.hpp"
#include "host/cpu_stat.hpp"
#include "host/local_ip.hpp"
#include "host/meminfo.hpp"

namespace vesk {

std::string readHostname() {
  utsname u{};
  if (::uname(&u) == 0) {
    std::string_view node(u.nodename);
    if (!node.empty() && node.size() < 64) return std::string(node);
  }
  // A fixed path: the host name is the kernel's, never a moved /proc.
  UniqueFd fd(::open("/proc/sys/kernel/hostname", O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string name(buf, static_cast<std::size_t>(n));
  if (name.back() == '\n') name.pop_back();
  return name;
}

Report collectReport(const std::string& hostname) {
  double cpuVal = 0;
  if (auto cpu = cpuUsagePercent(); cpu && !cpu->empty()) cpuVal = cpu->front();
  auto memory = readMemoryStats();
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
  if (!memory) throw std::runtime_error("memory statistics unavailable: " + memory.error().message);
  std::string memText = percentText(memory->UsedPercent);

  std::optional<ConnectionList> conns;
  if (collected.Conns) conns.emplace(std::move(*collected.Conns));
  return Report{hostname,           std::move(ip),      timestamp,        std::move(cpuText),
                std::move(memText), std::move(disks),   std::move(conns), std::move(procs)};
}

}  // namespace vesk
