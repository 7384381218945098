// The hot parsers over text the size of a busy host's files.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "host/mounts.hpp"
#include "host/processes.hpp"
#include "host/socket_table.hpp"
#include "support/socket_table_oracle.hpp"

namespace {

// 50,000 lines of an IPv4 or IPv6 TCP table, half of them with a known owner.
std::string socketTable(bool v6, int lines, vesk::SocketOwnerMap* owners) {
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // snprintf is bounded by sizeof line, so a longer row is cut short instead of overrunning the
  // buffer.
  char line[256];
  for (int i = 0; i < lines; ++i) {
    // Inodes start at 100000 so that each row's inode is distinct: row 7 gets 100007.
    unsigned inode = 100000 + static_cast<unsigned>(i);
    // Only even rows get an owner, so half the lookups in decodeTable miss; row 4, for example,
    // maps inode 100004 to {1004, 7}. With owners null, no map is filled.
    if (owners && i % 2 == 0) (*owners)[inode] = vesk::SocketOwner{1000 + i % 2000, 3 + i % 50};
    if (v6) {
      // The local port is 1024 + i % 60000 in hex, so row 5 prints 0405; every tenth row (i % 10
      // == 0) gets state 0A and the rest get 01.
      std::snprintf(line, sizeof line,
                    "%4d: 0000000000000000FFFF00000100007F:%04X 0000000000000000FFFF00000100007F:%04X %s "
                    "00000000:00000000 00:00000000 00000000     0        0 %u 1 0000000000000000 20 4 30 10 -1\n",
                    i, 1024 + i % 60000, 40000 + i % 20000, i % 10 ? "01" : "0A", inode);
    } else {
      std::snprintf(line, sizeof line,
                    "%4d: 0100007F:%04X 0100007F:%04X %s 00000000:00000000 00:00000000 00000000     0        0 "
                    "%u 1 0000000000000000 20 4 30 10 -1\n",
                    i, 1024 + i % 60000, 40000 + i % 20000, i % 10 ? "01" : "0A", inode);
    }
    text += line;
  }
  return text;
}

// What readReportedSockets does per line: the shipping decoder and the owner lookup.
void decodeTable(benchmark::State& state, bool v6) {
  vesk::SocketOwnerMap owners;
  // The table and the owner map are built once, outside the timed loop, so only decoding and
  // lookup are measured.
  const std::string text = socketTable(v6, 50000, &owners);
  const auto family = v6 ? vesk::AddressFamily::IPv6 : vesk::AddressFamily::IPv4;
  for (auto _ : state) {
    std::size_t kept = 0;
    std::string_view rest = text;
    rest.remove_prefix(rest.find('\n') + 1);  // the header
    while (!rest.empty()) {
      // A last row without a newline makes find return npos, which min clamps to the remaining
      // size.
      const std::size_t eol = std::min(rest.find('\n'), rest.size());
      // Rows the decoder rejects are neither looked up nor counted.
      if (auto decoded = vesk::decodeSocketLine(rest.substr(0, eol), family)) {
        if (decoded->Inode) {
          // Only the owner's Pid is copied into the record; a row without an inode or without an
          // owner keeps whatever Pid the decoder gave.
          if (auto owner = owners.find(*decoded->Inode); owner != owners.end()) decoded->Record.Pid = owner->second.Pid;
        }
        benchmark::DoNotOptimize(decoded->Record);
        ++kept;
      }
      // The clamp keeps remove_prefix inside the view when the last row has no newline, where eol
      // equals the size.
      rest.remove_prefix(std::min(eol + 1, rest.size()));
    }
    benchmark::DoNotOptimize(kept);
  }
  // The byte count is the whole text, header included, for each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeSocketTableV4(benchmark::State& state) { decodeTable(state, false); }
BENCHMARK(BM_DecodeSocketTableV4)->Unit(benchmark::kMillisecond);
void BM_DecodeSocketTableV6(benchmark::State& state) { decodeTable(state, true); }
BENCHMARK(BM_DecodeSocketTableV6)->Unit(benchmark::kMillisecond);

// The full-entry oracle over the same table, for scale: it does not ship.
void BM_OracleSocketTableV4(benchmark::State& state) {
  vesk::SocketOwnerMap owners;
  const std::string text = socketTable(false, 50000, &owners);
  for (auto _ : state) {
    // The same generator and row count as the V4 decode benchmark, so the two timings compare
    // directly.
    auto entries = vesk::parseSocketTable(text, vesk::AddressFamily::IPv4, vesk::SocketType::Stream, owners);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OracleSocketTableV4)->Unit(benchmark::kMillisecond);

void BM_ParseMountInfo(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    // There are 200 rows: every mount point carries a \040 escape, and every third row (i % 3 ==
    // 0) is tmpfs, which the types list below lacks, while the others are ext4.
    text += std::to_string(20 + i) + " 1 8:" + std::to_string(i % 16) + " / /mnt/vol" + std::to_string(i) +
            "\\040x rw,relatime shared:1 - " + (i % 3 ? "ext4" : "tmpfs") + " /dev/sd" +
            std::string(1, char('a' + i % 26)) + " rw,errors=remount-ro\n";
  }
  const std::vector<std::string> types = {"ext3", "ext4", "xfs", "btrfs", "vfat", "zfs"};
  for (auto _ : state) {
    auto entries = vesk::parseMountInfo(text, "/proc/1/mountinfo", types);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ParseMountInfo);

void BM_ParseStatusName(benchmark::State& state) {
  const std::string status =
      "Name:\tsystemd-journal\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t312\nNgid:\t0\nPid:\t312\n"
      "PPid:\t1\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t128\nGroups:\t\n"
      "NStgid:\t312\nNSpid:\t312\nVmPeak:\t  123456 kB\nVmSize:\t  100000 kB\nVmLck:\t       0 kB\n"
      "VmHWM:\t   40000 kB\nVmRSS:\t   30000 kB\nVmData:\t   10000 kB\nVmStk:\t     132 kB\n"
      "VmSwap:\t       0 kB\nThreads:\t1\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"
      "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\nSigCgt:\t0000000100004a02\n"
      "voluntary_ctxt_switches:\t1234\nnonvoluntary_ctxt_switches:\t56\n";
  // The status text is built once; DoNotOptimize keeps the otherwise unused result from being
  // dropped.
  for (auto _ : state) benchmark::DoNotOptimize(vesk::parseStatusName(status));
}
BENCHMARK(BM_ParseStatusName);

}  // namespace
