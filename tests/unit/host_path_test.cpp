#include "host/host_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vesk {
namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(CleanPath, NormalisesLexically) {
  const CleanCase cases[] = {
      {"/proc//stat", "/proc/stat"},  {"/proc/./stat", "/proc/stat"},
      {"/proc/", "/proc"},            {"/a/b/../c", "/a/c"},
      {"/../proc", "/proc"},          {"a/../../b", "../b"},
      {"../../x", "../../x"},         {"rel/dir/", "rel/dir"},
      {"/", "/"},                     {"", "."},
      {"a/..", "."},                  {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

class HostPathEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("HOST_PROC");
    ::unsetenv("HOST_SYS");
    ::unsetenv("HOST_DEV");
  }
};

TEST_F(HostPathEnv, ReadsTheVariableOnEveryCall) {
  ::unsetenv("HOST_PROC");
  EXPECT_EQ(hostProcPath("stat"), "/proc/stat");
  ::setenv("HOST_PROC", "/host/proc/", 1);
  EXPECT_EQ(hostProcPath("stat"), "/host/proc/stat");
  ::setenv("HOST_PROC", "", 1);
  EXPECT_EQ(hostProcPath("meminfo"), "/proc/meminfo");
  ::setenv("HOST_PROC", "fixture/proc", 1);
  EXPECT_EQ(hostProcPath("1", "", "comm"), "fixture/proc/1/comm");
}

TEST_F(HostPathEnv, RootAloneIsReturnedUnchanged) {
  ::setenv("HOST_PROC", "/host//proc/", 1);
  EXPECT_EQ(hostProcPath(), "/host//proc/");
  ::setenv("HOST_SYS", "/s", 1);
  ::setenv("HOST_DEV", "/d/", 1);
  EXPECT_EQ(hostSysPath("/dev/block/", "8:1"), "/s/dev/block/8:1");
  EXPECT_EQ(hostDevPath("/mapper/vg-root"), "/d/mapper/vg-root");
  ::unsetenv("HOST_DEV");
  EXPECT_EQ(hostDevPath("mapper", "..", "dm-0"), "/dev/dm-0");
}

}  // namespace
}  // namespace vesk
