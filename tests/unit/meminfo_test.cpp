/*
 * Tests parseMemoryStats on meminfo text and readMemoryStats on files found through HOST_PROC.
 * Values in kB come out in bytes. Cached includes SReclaimable, and Used is total minus free,
 * buffers and that cached sum, floored at 0. An unparsable value under a recognised key fails the
 * whole call with a message naming the key. Unknown keys, lines with two colons and keys in the
 * wrong case are ignored.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/meminfo.hpp"
#include "support/host_root_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// 1000 kB total, 500 free, 50 buffers, 100 cached, 50 reclaimable slab.
const std::string kBase =
    "MemTotal:       1000 kB\n"
    "MemFree:         500 kB\n"
    "Buffers:          50 kB\n"
    "Cached:          100 kB\n"
    "SReclaimable:     50 kB\n";

TEST(Meminfo, WorkedExamples) {
  // 1000 kB gives 1024000 bytes, and Cached is 100 + 50 = 150 kB = 153600. Used is 1000 - 500 - 50
  // - 150 = 300 kB = 307200, which is 30 percent.
  auto withSlab = parseMemoryStats(kBase);
  ASSERT_TRUE(withSlab) << withSlab.error().Message;
  EXPECT_EQ(withSlab->Total, 1024000u);
  EXPECT_EQ(withSlab->Cached, 153600u);
  EXPECT_EQ(withSlab->Used, 307200u);
  EXPECT_EQ(withSlab->UsedPercent, 30);

  // Without SReclaimable, Cached is only 100 kB, so Used is 350 kB = 358400, which is 35 percent.
  auto withoutSlab = parseMemoryStats("MemTotal: 1000 kB\nMemFree: 500 kB\nBuffers: 50 kB\nCached: 100 kB\n");
  ASSERT_TRUE(withoutSlab);
  EXPECT_EQ(withoutSlab->Used, 358400u);
  EXPECT_EQ(withoutSlab->UsedPercent, 35);

  // used / total first, then * 100: used * 100 / total ends in ...112.
  auto order = parseMemoryStats("MemTotal: 623347347958 kB\nMemFree: 551347484210 kB\n");
  ASSERT_TRUE(order);
  // A double compared with EXPECT_EQ must match exactly, which fixes the order of the division and
  // the multiplication.
  EXPECT_EQ(order->UsedPercent, 11.55052058597211);
}

// A later MemTotal of 2000 kB replaces the first, giving 2000 - 700 = 1300 kB used, which is 65
// percent. Empty text parses as total 0 with 0 percent. When free exceeds total, or the cache
// exceeds what free leaves, the result is 0 rather than a wrap.
TEST(Meminfo, AcceptedLines) {
  struct Case {
    const char* name;
    std::string text;
    double usedPercent;
  } cases[] = {
      {"blanks before the colon", "MemTotal   \t: 1000 kB\n" + kBase.substr(kBase.find('\n') + 1), 30},
      {"value without kB", "MemTotal: 1000\nMemFree: 500\nBuffers: 50\nCached: 100\nSReclaimable: 50", 30},
      {"bad value under an unknown key", "KReclaimable: lots\nDirectMap4k: -1\n" + kBase + "Percpu: 1,0 kB\n", 30},
      {"two colons skipped", kBase + "MemTotal: 9999: kB\nMemFree: 1:2\n", 30},
      {"MemAvailable does not count", kBase + "MemAvailable: 1 kB\n", 30},
      {"last duplicate wins", kBase + "MemTotal: 2000 kB\n", 65},
      {"keys are case-sensitive", kBase + "memtotal: 2000 kB\nMEMFREE: x\n", 30},
      {"no line feed at the end", kBase + "Dirty: 7 kB", 30},
      {"largest value", kBase + "Slab: 18446744073709551615\n", 30},
      {"empty text: total 0", "", 0},
      {"free above total", "MemTotal: 100 kB\nMemFree: 200 kB\n", 0},
      {"cache above what is left",
       "MemTotal: 100 kB\nMemFree: 50 kB\nBuffers: 30 kB\nCached: 10 kB\nSReclaimable: 11 kB\n", 0},
  };
  for (const auto& c : cases) {
    auto stats = parseMemoryStats(c.text);
    ASSERT_TRUE(stats) << c.name << ": " << stats.error().Message;
    EXPECT_EQ(stats->UsedPercent, c.usedPercent) << c.name;
  }
  // Used itself also floors at 0 instead of wrapping below zero.
  auto above = parseMemoryStats("MemTotal: 100 kB\nMemFree: 200 kB\n");
  EXPECT_EQ(above->Used, 0u);
}

TEST(Meminfo, BadValueUnderAKnownKeyFailsTheWholeCall) {
  // Signs, digit separators, hex, fractions, other units and spellings, trailing words and the
  // value 2^64 all fail.
  const char* badLines[] = {
      "Dirty: x kB",   "Shmem: -5 kB", "Slab: +5 kB",      "Slab: 1,000 kB", "Slab: 1_000 kB",
      "Slab: 1 000",   "Slab:",        "Slab: 5 KB",       "Slab: 0x10",     "Slab: 18446744073709551616",
      "MemTotal: 1.5", "Slab: 5kB",    "SwapFree: 5 kB x",
  };
  for (const char* line : badLines) {
    // Each bad line is tried both before and after the valid lines, so the failure cannot depend
    // on position.
    for (const std::string& text : {std::string(line) + "\n" + kBase, kBase + line + "\n"}) {
      auto stats = parseMemoryStats(text);
      ASSERT_FALSE(stats) << '"' << line << '"';
      // The cause names the key whose value did not parse.
      const std::string key = std::string(line).substr(0, std::string(line).find(':'));
      EXPECT_TRUE(stats.error().Message.starts_with("meminfo: invalid value for " + key + ": "))
          << stats.error().Message;
    }
  }
}

class MeminfoFile : public ::testing::Test {
 protected:
  test::HostRootEnv env_;
};

TEST_F(MeminfoFile, ReadsTheFileUnderHostProc) {
  const std::string fixtures = VESK_FIXTURES_DIR "/figures/proc/";
  env_.set("HOST_PROC", fixtures);
  auto stats = readMemoryStats();
  ASSERT_TRUE(stats) << stats.error().Message;
  EXPECT_EQ(stats->UsedPercent, 30);

  // The reader reports a missing file; the report cycle decides what it means.
  env_.set("HOST_PROC", VESK_FIXTURES_DIR "/figures/proc/missing");
  auto missing = readMemoryStats();
  ASSERT_FALSE(missing);
  // A missing file is reported as an Open error carrying ENOENT, not as a parse failure.
  EXPECT_EQ(missing.error().Kind, ErrorKind::Open);
  EXPECT_EQ(missing.error().Errnum, ENOENT);
}

// Twenty thousand unknown lines and a MemTotal value over 50000 characters long force lines across
// read-buffer boundaries. The leading zeros still parse as 1000 kB.
TEST_F(MeminfoFile, LinesAcrossReadBuffersOfAHugeFile) {
  test::TempDir tmp("vesk-mem");
  const std::string dir = tmp.str();
  env_.set("HOST_PROC", dir);
  auto write = [&](const std::string& tail) {
    std::ofstream out(dir + "/meminfo", std::ios::binary);
    for (int i = 0; i < 20000; ++i) out << "Unknown" << i << ":  " << i << " kB\n";
    // Leading zeros still make an unsigned decimal; this line spans many reads.
    out << "MemTotal: " << std::string(50000, '0') << "1000 kB\n";
    out << kBase.substr(kBase.find('\n') + 1) << tail;
  };
  write("");
  auto stats = readMemoryStats();
  // The file is rewritten for a failing read: a second Dirty value of 9000 nines overflows even
  // after a valid Dirty line. The message quotes the value after the key.
  write("Dirty: 1 kB\nDirty: " + std::string(9000, '9') + "\n");
  auto failing = readMemoryStats();
  ASSERT_TRUE(stats) << stats.error().Message;
  EXPECT_EQ(stats->Total, 1024000u);
  EXPECT_EQ(stats->UsedPercent, 30);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message.substr(0, 40), "meminfo: invalid value for Dirty: \"99999");
}

}  // namespace
}  // namespace vesk
