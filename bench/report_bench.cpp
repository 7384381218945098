// The report document of a busy host: 2,000 processes, 10,000 connections.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "agent/report.hpp"
#include "host/meminfo.hpp"

namespace {

// The report is built once by the benchmark, so its construction is not timed.
vesk::Report bigReport() {
  vesk::Report r;
  r.Hostname = "web-01";
  r.IP = "10.0.0.5";
  r.Timestamp = 1734183000;
  r.CPU = "3.2%";
  r.Mem = "41.7%";
  // Disk is optional and starts empty, so it is emplaced before the first push_back.
  r.Disk.emplace();
  for (int i = 0; i < 8; ++i) {
    // Eight entries, /mnt/data0 on sda through /mnt/data7 on sdh; the used figure grows by i and
    // the percentage is 37.5 + i / 3.0, so entry 3 gets 38.5.
    r.Disk->push_back({"/mnt/data" + std::to_string(i), "/dev/sd" + std::string(1, char('a' + i)), 52521566208ULL,
                       19696791552ULL + static_cast<unsigned>(i), 37.5 + i / 3.0});
  }
  // The connections in the form the collector hands over: compact records.
  vesk::SocketRecords conns;
  for (int i = 0; i < 10000; ++i) {
    vesk::SocketRecord c;
    const std::uint8_t local[4] = {10, 0, 0, 5};
    const std::uint8_t remote[4] = {10, 0, 0, 9};
    std::copy(local, local + 4, c.Local);
    std::copy(remote, remote + 4, c.Remote);
    c.LocalPort = static_cast<std::uint16_t>(1024 + i % 60000);
    c.RemotePort = static_cast<std::uint16_t>(51514 + i % 1000);
    c.Dotted = vesk::SocketRecord::kLocalDotted | vesk::SocketRecord::kRemoteDotted;
    c.State = i % 5 ? vesk::SocketRecord::kEstablished : vesk::SocketRecord::kListen;
    c.Pid = 900 + i % 2000;
    conns.push_back(c);
  }
  r.Processes.emplace();
  for (int i = 0; i < 2000; ++i) {
    // Pids run from 1 to 2000; rows 0, 7, 14 and so on carry '<', '>', '&' and a control byte, and
    // the rest carry kworker names.
    r.Processes->push_back({i + 1, i % 7 ? "kworker/u4:" + std::to_string(i) : "name<with>&\x01"});
  }
  return r;
}

void BM_EncodeReport(benchmark::State& state) {
  const vesk::Report report = bigReport();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = vesk::encodeReport(report);
    // Only the last document's size is kept, so the reported throughput assumes that every
    // encoding of the same report has the same size.
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeReport);

void BM_ParseMeminfo(benchmark::State& state) {
  std::string text;
  const char* keys[] = {"MemTotal",     "MemFree",         "MemAvailable",   "Buffers",      "Cached",
                        "SwapCached",   "Active",          "Inactive",       "Active(anon)", "Inactive(anon)",
                        "Active(file)", "Inactive(file)",  "Unevictable",    "Mlocked",      "SwapTotal",
                        "SwapFree",     "Dirty",           "Writeback",      "AnonPages",    "Mapped",
                        "Shmem",        "KReclaimable",    "Slab",           "SReclaimable", "SUnreclaim",
                        "KernelStack",  "PageTables",      "CommitLimit",    "Committed_AS", "VmallocTotal",
                        "VmallocUsed",  "HugePages_Total", "HugePages_Free", "Hugepagesize", "DirectMap4k"};
  // All 35 keys carry the same 123456 kB value.
  for (const char* k : keys) text += std::string(k) + ":       " + std::to_string(123456) + " kB\n";
  for (auto _ : state) benchmark::DoNotOptimize(vesk::parseMemoryStats(text));
}
BENCHMARK(BM_ParseMeminfo);

}  // namespace
