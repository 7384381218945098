#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "agent/report_cycle.hpp"
#include "host/cpu_stat.hpp"
#include "support/host_root_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

// The cycle's rule for memory: no meminfo to open is a figure of 0; one that
// does not parse costs the report.
TEST(CollectReport, MemoryFigureWithoutAMeminfoAndWithABadOne) {
  test::HostRootEnv env;
  test::TempDir tmp("vesk-cycle");
  const std::string root = tmp.str();
  env.set("HOST_PROC", root);

  CpuSampler cpu;
  Report missing = collectReport("h", cpu);
  EXPECT_EQ(missing.Mem, "0.0%");

  std::ofstream(root + "/meminfo") << "MemTotal: lots kB\n";
  EXPECT_THROW(collectReport("h", cpu), std::runtime_error);
}

}  // namespace
}  // namespace vesk
