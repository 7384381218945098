/*
 * Checks lexical path cleaning and the builders that join parts onto the roots named by HOST_PROC,
 * HOST_SYS and HOST_DEV.
 */
#include "host/host_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/host_root_env.hpp"

namespace vesk {
namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(CleanPath, NormalisesLexically) {
  // ".." above the root stays at "/", and a leading ".." in a relative path is kept. A path that
  // cleans away to nothing becomes ".".
  const CleanCase cases[] = {
      {"/proc//stat", "/proc/stat"},
      {"/proc/./stat", "/proc/stat"},
      {"/proc/", "/proc"},
      {"/a/b/../c", "/a/c"},
      {"/../proc", "/proc"},
      {"a/../../b", "../b"},
      {"../../x", "../../x"},
      {"rel/dir/", "rel/dir"},
      {"/", "/"},
      {"", "."},
      {"a/..", "."},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

class HostPathEnv : public ::testing::Test {
 protected:
  test::HostRootEnv env_;
};

// The root is read on each call, and an empty value falls back to /proc. A relative root stays
// relative, and empty parts are skipped.
TEST_F(HostPathEnv, ReadsTheVariableOnEveryCall) {
  EXPECT_EQ(hostProcPath("stat"), "/proc/stat");
  env_.set("HOST_PROC", "/host/proc/");
  EXPECT_EQ(hostProcPath("stat"), "/host/proc/stat");
  env_.set("HOST_PROC", "");
  EXPECT_EQ(hostProcPath("meminfo"), "/proc/meminfo");
  env_.set("HOST_PROC", "fixture/proc");
  EXPECT_EQ(hostProcPath("1", "", "comm"), "fixture/proc/1/comm");
}

// With no parts the root comes back exactly as set. With parts the join is cleaned, so
// "mapper/../dm-0" under the default /dev gives /dev/dm-0.
TEST_F(HostPathEnv, RootAloneIsReturnedUnchanged) {
  env_.set("HOST_PROC", "/host//proc/");
  EXPECT_EQ(hostProcPath(), "/host//proc/");
  env_.set("HOST_SYS", "/s");
  env_.set("HOST_DEV", "/d/");
  EXPECT_EQ(hostSysPath("/dev/block/", "8:1"), "/s/dev/block/8:1");
  EXPECT_EQ(hostDevPath("/mapper/vg-root"), "/d/mapper/vg-root");
  env_.unset("HOST_DEV");
  EXPECT_EQ(hostDevPath("mapper", "..", "dm-0"), "/dev/dm-0");
}

}  // namespace
}  // namespace vesk
