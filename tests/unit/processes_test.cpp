/*
 * Tests the process helpers against fake proc trees. readProcessName picks a name from comm,
 * status and cmdline, and parseStatusName rejects status text with bad numeric fields.
 * commandBaseName takes the base of the first argument, and listProcesses decides which candidate
 * pids exist depending on whether isMountPoint holds for the root. ProcTree points HOST_PROC at a
 * fresh temporary directory, so readers see only the files a case writes.
 */
#include "host/processes.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "live_child.hpp"
#include "support/host_root_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

class ProcTree : public ::testing::Test {
 protected:
  // root_ is declared after tmp_, so it is initialised from a directory that already exists when
  // SetUp runs.
  void SetUp() override { env_.set("HOST_PROC", root_); }
  test::TempDir tmp_{"vesk-procs"};
  std::string root_ = tmp_.str();
  test::HostRootEnv env_;
};

// A status file as the kernel writes it, with `extra` lines appended.
std::string status(std::string_view name, std::string_view extra = "") {
  // Uid and Gid hold four tab-separated values and Groups ends with a blank. Lines passed as extra
  // come after all these fields.
  std::string text = "Name:\t" + std::string(name) +
                     "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t812\nNgid:\t0\nPid:\t812\n"
                     "PPid:\t1\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t64\n"
                     "Groups:\t4 24 \nVmSize:\t   18224 kB\nVmRSS:\t    9960 kB\nThreads:\t1\n"
                     "SigPnd:\t0000000000000000\nSigCgt:\t0000000180004a02\n"
                     "voluntary_ctxt_switches:\t150\nnonvoluntary_ctxt_switches:\t3\n";
  text += extra;
  return text;
}

// A nullopt field leaves that file out of the case's directory.
struct NameCase {
  const char* what;
  std::optional<std::string> comm, statusText, cmdline;  // nullopt: file missing
  std::string name;
};

// A comm under fifteen bytes, after dropping its newline, is used as it stands. A fifteen-byte
// comm also needs a valid status, and then cmdline's base name replaces it only when that base
// starts with the same fifteen bytes. An empty or all-NUL cmdline keeps the comm name, while a
// missing status or cmdline gives an empty name. Without comm, or with an empty comm, the status
// Name is used with its blanks trimmed.
TEST_F(ProcTree, ReadProcessNameFollowsCommThenStatusThenCommandLine) {
  const std::string fifteen = "abcdefghijklmno";
  const std::string longArg = "/opt/" + std::string(64 * 1024, 'a');
  const NameCase cases[] = {
      {"short comm", "bash\n", std::nullopt, std::nullopt, "bash"},
      {"comm without newline", "bash", std::nullopt, std::nullopt, "bash"},
      {"fourteen bytes", "abcdefghijklmn\n", std::nullopt, std::nullopt, "abcdefghijklmn"},
      {"cut name lengthened", fifteen + "\n", status(fifteen), std::string("/opt/app/abcdefghijklmnopq\0--x\0", 31),
       "abcdefghijklmnopq"},
      {"other program", fifteen + "\n", status(fifteen), std::string("/usr/bin/other\0", 15), fifteen},
      {"kernel thread", fifteen + "\n", status(fifteen), "", fifteen},
      {"cmdline all NULs", fifteen + "\n", status(fifteen), std::string("\0\0", 2), fifteen},
      {"rewritten cmdline", fifteen + "\n", status(fifteen), fifteen + "pqr: worker", fifteen + "pqr: worker"},
      {"trailing slashes", fifteen + "\n", status(fifteen), "/x/" + fifteen + "z//", fifteen + "z"},
      {"64 KiB first argument", std::string(15, 'a') + "\n", status(std::string(15, 'a')),
       longArg + std::string("\0--x", 4), std::string(64 * 1024, 'a')},
      {"no Groups", fifteen + "\n", status(fifteen, "Groups:\t\n"), std::string("/bin/") + fifteen + "q",
       fifteen + "q"},
      {"no comm", std::nullopt, status("sshd"), std::nullopt, "sshd"},
      {"empty comm", "\n", status(" sshd\t"), std::nullopt, "sshd"},
      {"status not needed", "bash\n", "garbage\nUid:\tx\n", std::nullopt, "bash"},
      {"nothing readable", std::nullopt, std::nullopt, std::nullopt, ""},
      {"no status", fifteen + "\n", std::nullopt, std::nullopt, ""},
      {"no cmdline", fifteen + "\n", status(fifteen), std::nullopt, ""},
      {"no Name line", std::nullopt, "Uid:\t0\t0\t0\t0\n", std::nullopt, ""},
  };
  // Each case gets its own pid directory, numbered from 101 upward.
  int pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fs::path(root_) / std::to_string(++pid);
    fs::create_directory(dir);
    if (c.comm) writeFile(dir / "comm", *c.comm);
    if (c.statusText) writeFile(dir / "status", *c.statusText);
    if (c.cmdline) writeFile(dir / "cmdline", *c.cmdline);
    const std::string got = readProcessName(pid);
    // The size is checked separately and only the first 40 bytes are printed, so a mismatch on the
    // 64 KiB name stays readable.
    EXPECT_EQ(got.size(), c.name.size());
    EXPECT_TRUE(got == c.name) << got.substr(0, 40);
  }
}

// A bad value under a checked key gives nullopt instead of a name. Uid and Gid need tab-separated
// numbers, Vm fields need a number with kB, and signal masks read only their last sixteen hex
// digits. An empty or blank Groups list passes, as do Cpus_allowed, a key without a colon, and a
// line with no tab after the colon.
TEST(ParseStatusName, ABadNumericLineEmptiesTheName) {
  const std::pair<const char*, bool> lines[] = {
      {"Uid:\t0\t0\tx\t0", false},
      {"Gid:\t0\t0\t\t0", false},
      {"Uid:\t0 0 0 0", false},
      {"Groups:\t4 x", false},
      {"Groups:\t", true},
      {"Groups:\t \t ", true},
      {"PPid:\t", false},
      {"Ppid:\tone", false},
      {"Tgid:\t12 ", false},
      {"Threads:\t1.5", false},
      {"voluntary_ctxt_switches:\t-", false},
      {"nonvoluntary_ctxt_switches:\tx", false},
      {"VmRSS:\t   12 MB", false},
      {"VmSwap:\t       0 kB", true},
      {"VmHWM:\tkB", false},
      {"VmLck::\tx", false},  // every ':' goes from the end of the key
      {"SigCgt:\tzz", false},
      {"SigBlk:\t10000000000000000", true},  // only the last 16 digits count
      {"ShdPnd:\tg000000000000000000", true},
      {"SigIgn:\t", false},
      {"Cpus_allowed:\tnot a number", true},
      {"Uid 0\tx", true},  // key "Uid 0" is no checked line
      {"Uid:0 x", true},   // no tab: ignored
  };
  for (auto [line, parses] : lines) {
    // Each line is added to an otherwise valid status, so that line alone decides the result.
    std::string text = status("sshd", std::string(line) + "\n");
    auto name = parseStatusName(text);
    EXPECT_EQ(name.has_value(), parses) << line;
    if (parses) {
      EXPECT_EQ(*name, "sshd") << line;
    }
  }
}

TEST(CommandBaseName, TakesTheFirstArgumentsLastElement) {
  // The first NUL-separated argument, or the whole text when there is no NUL, loses its trailing
  // slashes and keeps its last element. Only slashes give "/", and an empty first argument gives
  // ".".
  const std::pair<std::string, std::string> cases[] = {
      {std::string("/usr/sbin/sshd\0-D\0", 18), "sshd"},
      {"nginx: worker process", "nginx: worker process"},
      {std::string("\0", 1), "."},
      {std::string("//\0x", 4), "/"},
      {"a/b/", "b"},
      {std::string("rel\0", 4), "rel"},
  };
  for (const auto& [cmdline, base] : cases) EXPECT_EQ(commandBaseName(cmdline), base) << cmdline;
}

// A pid no process can have: above the kernel's largest pid_max.
constexpr int kImpossiblePid = 4194304 + 7;

TEST_F(ProcTree, OutsideAMountPointTheNullSignalDecides) {
  // Outside a mount point, the ended child and the impossible pid are dropped although their
  // directories exist, and 0 and -5 are dropped as well. Only the live child remains.
  LiveChild live;
  LiveChild gone;
  const int gonePid = gone.pid;
  // Ending the second child right away leaves a pid that was just in use but now has no process.
  gone.end();
  for (int pid : {live.pid, gonePid, kImpossiblePid, 0}) fs::create_directory(fs::path(root_) / std::to_string(pid));
  EXPECT_FALSE(isMountPoint(root_));
  EXPECT_EQ(listProcesses(root_, {kImpossiblePid, live.pid, gonePid, 0, -5}), (std::vector<std::int32_t>{live.pid}));
}

TEST_F(ProcTree, OnAMountPointTheProcessDirectoryDecides) {
  // Mounting a tmpfs needs privilege, so the test skips if it fails. MNT_DETACH lets the guard
  // unmount even while something still uses the tree.
  if (::mount("vesk-test", root_.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root_};
  // On a mount point only the directories count: 3 and the impossible pid come back in ascending
  // order, 0 is dropped, and the non-numeric net entry is ignored.
  for (int pid : {kImpossiblePid, 3, 0}) fs::create_directory(fs::path(root_) / std::to_string(pid));
  fs::create_directory(fs::path(root_) / "net");
  EXPECT_TRUE(isMountPoint(root_));
  // Pid 12 has no directory although the process may well exist.
  EXPECT_EQ(listProcesses(root_, {kImpossiblePid, 12, 3, 0}), (std::vector<std::int32_t>{3, kImpossiblePid}));
  // Without candidates, the result comes from HOST_PROC, which the fixture set to this mounted
  // root.
  EXPECT_EQ(listProcesses(), (std::vector<std::int32_t>{3, kImpossiblePid}));
}

TEST(IsMountPoint, TellsMountsFromDirectoriesAndLinks) {
  test::TempDir tmp("vesk-mnt");
  const std::string dir = tmp.str();
  fs::create_directory_symlink("/proc", dir + "/link");
  EXPECT_TRUE(isMountPoint("/proc"));
  // A trailing slash on a mount point still counts, and a missing path gives false rather than an
  // error.
  EXPECT_TRUE(isMountPoint("/proc/"));
  EXPECT_TRUE(isMountPoint("/"));  // its parent is itself
  EXPECT_FALSE(isMountPoint(dir));
  EXPECT_FALSE(isMountPoint(dir + "/link"));  // a link is never one
  EXPECT_FALSE(isMountPoint(dir + "/missing"));
}

}  // namespace
}  // namespace vesk
