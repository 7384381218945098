/*
 * Checks how counter lines become records in seconds, how two readings become a busy percentage,
 * and how a sampler follows a stat file under the root in HOST_PROC. cpuUsage works on parsed
 * records and cpuUsages on whole readings. The sampler keeps its last reading between calls, so
 * the file test is one ordered sequence in which each result depends on what the call before left
 * behind.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/cpu_stat.hpp"
#include "support/host_root_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A line is accepted when, after optional blanks, it starts with lowercase "cpu" and carries at
// least seven plain decimal counters. Every one of the first ten that is present must parse, and
// anything after the tenth is ignored.
TEST(CpuStat, ParsesOnlyCpuLinesWithAtLeastEightNumericFields) {
  struct Case {
    const char* line;
    bool accepted;
  } cases[] = {
      {"cpu  4705 150 1120 16250 520 30 45 0 0 0", true},
      {"cpu 1 2 3 4 5 6 7", true},                 // 8 fields: no steal or guest
      {"cpu 1 2 3 4 5 6", false},                  // 7 fields
      {"cpu 1 2 3 4 5 6 7 8 9 10 junk -x", true},  // past the eleventh: ignored
      {"cpu0 1 2 3 4 5 6 7 8 9 10", true},         // one CPU's label
      {"cpufreq 1 2 3 4 5 6 7", true},             // only the prefix counts
      {"intr 1 2 3 4 5 6 7 8 9 10", false},
      {"CPU 1 2 3 4 5 6 7", false},
      {" \tcpu\t1 2  3 4 5 6 7 \r", true},
      {"cpu 1 2 x 4 5 6 7", false},
      {"cpu 1 2 3 4 5 6 7 8 9 junk", false},  // the tenth counter is read
      {"cpu 1 2 3 4 5 6 7 nan", false},
      {"cpu 1 2 3 4 5 6 7 1e999", false},
      {"cpu 1 2 3 4 5 6 +7", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCpuTimes(c.line).has_value(), c.accepted) << '"' << c.line << '"';
}

TEST(CpuStat, MapsTheFileColumnsToTheRecordInSeconds) {
  // Each counter is divided by 100, so the column value 10 becomes 0.10, and the label is kept as
  // written.
  auto t = parseCpuTimes("cpu0 1 2 3 4 5 6 7 8 9 10").value();
  EXPECT_EQ(t.CPU, "cpu0");
  EXPECT_DOUBLE_EQ(t.User, 0.01);
  EXPECT_DOUBLE_EQ(t.Nice, 0.02);
  EXPECT_DOUBLE_EQ(t.System, 0.03);
  EXPECT_DOUBLE_EQ(t.Idle, 0.04);
  EXPECT_DOUBLE_EQ(t.Iowait, 0.05);
  EXPECT_DOUBLE_EQ(t.Irq, 0.06);
  EXPECT_DOUBLE_EQ(t.Softirq, 0.07);
  EXPECT_DOUBLE_EQ(t.Steal, 0.08);
  EXPECT_DOUBLE_EQ(t.Guest, 0.09);
  EXPECT_DOUBLE_EQ(t.GuestNice, 0.10);

  auto shortLine = parseCpuTimes("cpu 1 2 3 4 5 6 7").value();
  EXPECT_EQ(shortLine.Steal, 0);
  EXPECT_EQ(shortLine.Guest, 0);
  EXPECT_EQ(shortLine.GuestNice, 0);
}

// Busy excludes idle and iowait, total includes them, and results are clamped to 0..100. Worked
// example: busy grows from 200 to 400 ticks while total grows from 1000 to 2000, so 2 s of 10 s
// gives 20. Busy falling gives 0, and idle or iowait going back while busy grows gives 100.
TEST(CpuStat, UsageBetweenTwoReadings) {
  struct Case {
    const char* name;
    const char* prev;
    const char* cur;
    double usage;
  } cases[] = {
      // busy 2 s -> 4 s, total 10 s -> 20 s
      {"worked example", "cpu 100 0 100 800 0 0 0", "cpu 200 0 200 1600 0 0 0", 20},
      {"equal counters", "cpu 100 5 100 800 7 1 1 0 0 0", "cpu 100 5 100 800 7 1 1 0 0 0", 0},
      {"busy fell", "cpu 100 0 100 800 0 0 0", "cpu 90 0 100 900 0 0 0", 0},
      {"iowait went back", "cpu 100 0 100 800 50 0 0", "cpu 105 0 100 800 40 0 0", 100},
      {"idle went back more than busy grew", "cpu 100 0 0 800 0 0 0", "cpu 150 0 0 790 0 0 0", 100},
      {"all busy", "cpu 100 0 0 800 0 0 0", "cpu 150 0 50 800 0 0 0", 100},
      {"steal is busy", "cpu 0 0 0 0 0 0 0 0", "cpu 0 0 0 75 0 0 0 25", 25},
      {"iowait is idle", "cpu 0 0 0 0 0 0 0", "cpu 25 0 0 50 25 0 0", 25},
  };
  for (const auto& c : cases) {
    auto prev = parseCpuTimes(c.prev).value();
    auto cur = parseCpuTimes(c.cur).value();
    EXPECT_EQ(cpuUsage(prev, cur), c.usage) << c.name;
  }
}

TEST(CpuStat, GuestTimeCountsOnce) {
  // The kernel adds guest ticks to user as well: 10 guest ticks and 90 idle
  // ticks are 10% busy, not 20 of 110.
  auto prev = parseCpuTimes("cpu 100 0 100 800 0 0 0 0 0 0").value();
  auto cur = parseCpuTimes("cpu 110 0 100 890 0 0 0 0 10 0").value();
  // Busy and total both leave the guest columns out, because user and nice already hold them. Here
  // 10 user ticks over 100 total ticks give 0.1 s busy, 1 s total and 10 percent.
  EXPECT_NEAR(cpuBusy(cur) - cpuBusy(prev), 0.1, 1e-9);
  EXPECT_NEAR(cpuTotal(cur) - cpuTotal(prev), 1.0, 1e-9);
  EXPECT_NEAR(cpuUsage(prev, cur), 10, 1e-9);
  auto niceGuest = parseCpuTimes("cpu 100 10 100 890 0 0 0 0 0 10").value();
  EXPECT_NEAR(cpuUsage(prev, niceGuest), 10, 1e-9);
}

TEST(CpuStat, ReadingsOfDifferentCountsFail) {
  std::vector<CpuTimes> one{parseCpuTimes("cpu 1 2 3 4 5 6 7").value()};
  std::vector<CpuTimes> none;
  // Readings of different lengths fail with both counts, previous first. Two empty readings give
  // an empty result, not an error.
  auto lost = cpuUsages(one, none);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message, "received two CPU counts: 1 != 0");
  auto back = cpuUsages(none, one);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message, "received two CPU counts: 0 != 1");
  auto empty = cpuUsages(none, none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

class CpuSamplerFile : public ::testing::Test {
 protected:
  void writeStat(const std::string& text) { test::writeFile(dir_ / "stat", text); }

  test::HostRootEnv env_;
  test::TempDir tmp_{"vesk-cpu"};
  // dir_ binds to tmp_'s path during construction, so it must stay declared after tmp_.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(CpuSamplerFile, FollowsTheFileAsItVanishesAndReturns) {
  // The reading taken as the sampler is made makes the very first call succeed.
  CpuSampler sampler;
  auto sinceStart = sampler.sample();
  ASSERT_TRUE(sinceStart) << sinceStart.error().Message;
  ASSERT_EQ(sinceStart->size(), 1u);
  EXPECT_GE(sinceStart->front(), 0);
  EXPECT_LE(sinceStart->front(), 100);

  // A trailing slash on the root still names <root>/stat.
  env_.set("HOST_PROC", dir_.string() + "/");
  // Only the first, aggregate line is used, so each result holds one value. This sample compares
  // against the reading taken before HOST_PROC was set, so it only has to succeed.
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 9 9 9 9 9 9 9 9 9 9\nintr 1\n");
  ASSERT_TRUE(sampler.sample());
  writeStat("cpu  200 0 200 1600 0 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1 1 1 1\n");
  auto normal = sampler.sample();
  ASSERT_TRUE(normal);
  EXPECT_EQ(*normal, std::vector<double>{20});

  fs::remove(dir_ / "stat");
  // The vanished file reads as an empty reading, and the count mismatch is reported. The empty
  // reading still replaces the old one, so the next call succeeds with nothing.
  auto vanished = sampler.sample();
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().Message, "received two CPU counts: 1 != 0");
  auto stillGone = sampler.sample();
  ASSERT_TRUE(stillGone);
  EXPECT_TRUE(stillGone->empty());
  writeStat("");
  auto empty = sampler.sample();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Back, with a first line longer than any small read buffer.
  writeStat("cpu" + std::string(3000, ' ') + "300 0 300 2400 0 0 0\n");
  // The over-long first line also fails on the count but is kept. The next call then goes from
  // busy 600 of 3000 ticks to 800 of 4000, giving 200 / 1000 = 20.
  auto returned = sampler.sample();
  ASSERT_FALSE(returned);
  EXPECT_EQ(returned.error().Message, "received two CPU counts: 0 != 1");
  writeStat("cpu 400 0 400 3200 0 0 0");  // no line feed at all
  auto afterReturn = sampler.sample();
  ASSERT_TRUE(afterReturn);
  EXPECT_EQ(*afterReturn, std::vector<double>{20});
}

}  // namespace
}  // namespace vesk
