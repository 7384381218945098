// vesk-snapshot (installed as orvik-agent-snapshot): one report cycle's
// collection on this host (or on the trees HOST_PROC and friends name),
// printed as the document the agent would send, and sent nowhere. A dry run
// for operators and a one-shot command for benchmarks.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/collect_connections.hpp"
#include "agent/report.hpp"
#include "agent/report_cycle.hpp"
#include "common/exit_now.hpp"
#include "common/file_reader.hpp"
#include "host/cpu_stat.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: orvik-agent-snapshot [--interval-ms N] [--show-route]\n"
      "  Prints the report document of one collection on this host.\n"
      "  --interval-ms N  measure the CPU figure over N ms (default 1000; 0: no wait)\n"
      "  --show-route     print how the sockets are read (the agent's start line) on stderr\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Fixed thresholds: glibc would otherwise raise them after each big buffer
  // is freed, so that a busy host's next buffers come from heaps it keeps.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  long intervalMs = 1000;
  bool showRoute = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--interval-ms" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), intervalMs);
      if (ec != std::errc() || end != value.data() + value.size() || intervalMs < 0) return usage();
    } else if (arg == "--show-route") {
      showRoute = true;
    } else {
      return usage();
    }
  }
  const std::string route = vesk::chooseSocketRoute();
  if (showRoute) std::fprintf(stderr, "%s\n", route.c_str());
  vesk::CpuSampler cpu;
  if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  std::optional<vesk::ReportBody> body;
  try {
    body.emplace(vesk::collectReport(vesk::readHostname(), cpu));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvik-agent-snapshot: %s\n", e.what());
    return 1;
  }
  // Written as the agent sends it, piece by piece from the records.
  std::string piece(64 * 1024, '\0');
  for (std::size_t n; (n = body->read(piece.data(), piece.size())) > 0;) {
    if (vesk::writeAll(STDOUT_FILENO, std::string_view(piece.data(), n)) != 0) return 1;
  }
  if (vesk::writeAll(STDOUT_FILENO, "\n") != 0) return 1;
  // Late collector workers are not awaited.
  vesk::exitNow(0);
}
