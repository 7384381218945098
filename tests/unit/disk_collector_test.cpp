#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/build_config.hpp"
#include "agent/collect_disk.hpp"
#include "common/file_reader.hpp"
#include "common/unique_fd.hpp"
#include "host/filesystem_usage.hpp"
#include "support/host_root_env.hpp"
#include "support/temp_dir.hpp"
#include "thread_count.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDisk = std::string(VESK_FIXTURES_DIR) + "/disk";

TEST(UsageFromBlocks, WrapsAndTakesThePercentOfUsedPlusAvailable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t bsize, blocks, bfree, bavail;
    std::uint64_t total, free, used;
    double percent;
  } cases[] = {
      {4096, 0, 0, 0, 0, 0, 0, 0},
      // Root-reserved blocks count in neither used nor free; divide before
      // multiplying (66.66666666666667 the other way round).
      {1, 100, 40, 30, 100, 30, 60, 66.66666666666666},
      {4096, 9, 2, 2, 36864, 8192, 28672, 77.77777777777779},
      // A negative f_bsize wraps to 2^64 - 1.
      {kMax, 1, 0, 0, kMax, 0, kMax, 100},
      // More free blocks than blocks (some FUSE and network filesystems):
      // nothing used, not a difference wrapped round.
      {1, 10, 12, 0, 10, 0, 0, 0},
      {4096, 10, 12, 12, 40960, 49152, 0, 0},
      // used + free wraps to 0.
      {1, std::uint64_t{1} << 63, 0, std::uint64_t{1} << 63, std::uint64_t{1} << 63, std::uint64_t{1} << 63,
       std::uint64_t{1} << 63, 0},
  };
  for (const auto& c : cases) {
    FilesystemUsage u = usageFromBlocks(c.bsize, c.blocks, c.bfree, c.bavail);
    EXPECT_EQ(u.Total, c.total) << c.blocks;
    EXPECT_EQ(u.Free, c.free) << c.blocks;
    EXPECT_EQ(u.Used, c.used) << c.blocks;
    EXPECT_EQ(u.UsedPercent, c.percent) << c.blocks;
  }
}

// Total must match exactly; used may move a little on a busy filesystem.
// `path` names the directory when the mount text cannot (a replaced byte).
void expectStatfsFigures(const DiskUsage& d, const std::string& path = "") {
  struct statfs st {};
  ASSERT_EQ(::statfs((path.empty() ? d.Mount : path).c_str(), &st), 0) << d.Mount;
  const auto bsize = static_cast<std::uint64_t>(st.f_bsize);
  const std::uint64_t total = st.f_blocks * bsize;
  const std::uint64_t used = (st.f_blocks - st.f_bfree) * bsize;
  EXPECT_EQ(d.Total, total) << d.Mount;
  EXPECT_NEAR(static_cast<double>(d.Used), static_cast<double>(used), static_cast<double>(total) / 100) << d.Mount;
}

bool writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

TEST(CollectDisk, ReportsKeptMountsWithTheirStatfsFigures) {
  test::TempDir tmp("vesk-disk");
  fs::create_directory(tmp.str() + "/my disk");
  fs::create_directory(tmp.str() + "/snapshots");
  // Latin-1, not UTF-8: the kernel passes the byte through unescaped.
  const std::string latin1 = tmp.str() + "/caf\xE9";
  fs::create_directory(latin1);
  auto templ = readFile(kDisk + "/collect/proc/1/mountinfo");
  ASSERT_TRUE(templ);
  std::string table = *templ;
  for (std::size_t at; (at = table.find("@TMP@")) != std::string::npos;) table.replace(at, 5, tmp.str());
  ASSERT_TRUE(writeText(tmp.str() + "/proc/1/mountinfo", table));
  fs::copy_file(kDisk + "/collect/proc/filesystems", tmp.str() + "/proc/filesystems");

  test::HostRootEnv env;
  env.set("HOST_PROC", tmp.str() + "/proc");
  env.set("HOST_SYS", kDisk + "/tree/sys");
  auto disks = collectDisk();
  ASSERT_TRUE(disks.has_value());
  std::vector<std::vector<std::string>> got;
  for (const auto& d : *disks) got.push_back({d.Mount, d.Device});
  // Loop devices and "snap" mount points go, case-sensitively; a mount point
  // that statfs cannot reach is left out; the bind mount of / at /tmp stays;
  // a name that is not UTF-8 is asked about as it is and shown replaced.
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"/", "/dev/sda1"},
                                                        {tmp.str() + "/my disk", "/dev/sda2"},
                                                        {"/", "/dev/LOOP0"},
                                                        {"/tmp", "/dev/sda1"},
                                                        {tmp.str() + "/caf\xEF\xBF\xBD", "/dev/sdd1"}}));
  for (const auto& d : *disks) expectStatfsFigures(d, d.Device == "/dev/sdd1" ? latin1 : "");
}

TEST(CollectDisk, AbsentWhenNothingCanBeListed) {
  struct Case {
    const char* name;
    const char* proc;
    const char* mountinfo;
  } cases[] = {
      {"no table in the variable's directory", "tree/proc", "tree/sys/anything"},
      {"empty line in the table", "malformed/proc", ""},
      {"no mount kept", "nothing-kept/proc", ""},
  };
  for (const auto& c : cases) {
    test::HostRootEnv env;
    env.set("HOST_PROC", kDisk + "/" + c.proc);
    if (*c.mountinfo != '\0') env.set("HOST_PROC_MOUNTINFO", kDisk + "/" + c.mountinfo);
    EXPECT_FALSE(collectDisk().has_value()) << c.name;
  }
}

using test::settleRuntimeThreads;
using test::threadCount;

// A mount table that never opens (a FIFO without a writer) holds its worker
// for good: each cycle still ends at the limit, and no more than four such
// workers pile up.
TEST(CollectDisk, StalledTableCostsTheLimitAndAtMostFourThreads) {
  test::TempDir tmp("vesk-disk");
  fs::create_directories(tmp.str() + "/proc/1");
  const std::string fifo = tmp.str() + "/proc/1/mountinfo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  settleRuntimeThreads();
  const int baseline = threadCount();
  {
    test::HostRootEnv env;
    env.set("HOST_PROC", tmp.str() + "/proc");
    for (int call = 0; call < 6; ++call) {
      const auto start = std::chrono::steady_clock::now();
      auto disks = collectDisk();
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(disks.has_value()) << call;
      EXPECT_TRUE(disks->empty()) << call;
      if (call < 4) {
        EXPECT_GE(took, kDiskTimeLimit - 100ms) << call;
        EXPECT_LT(took, kDiskTimeLimit + 2s) << call;
      } else {
        EXPECT_LT(took, 1s) << "no room for a worker must not wait, call " << call;
      }
      EXPECT_LE(threadCount(), baseline + 4) << call;
    }
    // Let the stuck opens through so their threads end before the roots move back.
    for (int i = 0; i < 100 && threadCount() > baseline; ++i) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(threadCount(), baseline);
  }
}

// The output of a command, or nullopt when it cannot run or fails.
std::optional<std::string> commandOutput(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.emplace_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// This host's mounts as findmnt lists them from process 1's table, and their
// sizes as df gives them: nothing of the collector's own code.
TEST(CollectDisk, MatchesFindmntAndDfOnThisHost) {
  auto table = commandOutput("findmnt --task 1 -rn -o TARGET,SOURCE,FSTYPE 2>/dev/null");
  auto types = readFile("/proc/filesystems");
  if (!table || !types) GTEST_SKIP() << "findmnt or /proc/filesystems is not available";
  // Types that need a block device, and zfs.
  std::set<std::string> blockTypes = {"zfs"};
  std::istringstream typeLines(*types);
  for (std::string line; std::getline(typeLines, line);) {
    if (!line.starts_with("nodev") && !words(line).empty()) blockTypes.insert(words(line).front());
  }
  std::vector<std::string> expected;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    auto w = words(line);
    if (w.size() != 3 || w[0].find('\\') != std::string::npos) continue;  // escaped names: not compared
    const std::string& target = w[0];
    const std::string& source = w[1];
    const std::string& type = w[2];
    if (source == "none" || !blockTypes.count(type)) continue;
    if (source.find("loop") != std::string::npos || target.find("snap") != std::string::npos) continue;
    expected.push_back(target);
  }

  test::HostRootEnv env;
  auto disks = collectDisk();
  ASSERT_TRUE(disks.has_value());
  std::vector<std::string> mounts;
  for (const auto& d : *disks) {
    if (d.Mount.find('\\') == std::string::npos && d.Mount.find(' ') == std::string::npos) mounts.push_back(d.Mount);
  }
  EXPECT_EQ(mounts, expected);
  for (const auto& d : *disks) {
    SCOPED_TRACE(d.Mount);
    if (d.Mount.find_first_of(" '\\") != std::string::npos) continue;
    auto df = commandOutput("df -B1 --output=size,used '" + d.Mount + "' 2>/dev/null | tail -n 1");
    ASSERT_TRUE(df);
    auto figures = words(*df);
    ASSERT_EQ(figures.size(), 2u) << *df;
    EXPECT_EQ(d.Total, std::stoull(figures[0]));
    // Others write to the same disks meanwhile.
    EXPECT_NEAR(static_cast<double>(d.Used), std::stod(figures[1]), static_cast<double>(d.Total) / 100);
  }
}

}  // namespace
}  // namespace vesk
