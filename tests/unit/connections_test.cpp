/*
 * Tests collectConnections and findSocketOwners against a proc tree built in a temporary
 * directory: the fixture's net tables, pid directories of LiveChild processes with fd symlinks,
 * comm, status and cmdline files, and HOST_PROC pointing at it. Expected owners depend on the
 * order in which the proc root lists pid directories, so listingOrder reads that order instead of
 * assuming one. Other cases stall a table with a FIFO, break one input at a time, and finally run
 * against the real /proc with sockets of this process.
 */
#include "agent/collect_connections.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "agent/build_config.hpp"
#include "common/unique_fd.hpp"
#include "host/socket_owners.hpp"
#include "live_child.hpp"
#include "support/host_root_env.hpp"
#include "support/temp_dir.hpp"
#include "thread_count.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::writeFile;
using namespace std::chrono_literals;

const std::string kFixtures = VESK_FIXTURES_DIR "/conns";

// The numeric entries of `dir` in the order the filesystem lists them.
std::vector<int> listingOrder(const std::string& dir) {
  std::vector<int> pids;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return pids;
  while (const dirent* e = ::readdir(d)) {
    // Only names starting with 1 to 9 are pids, so entries such as self and net are skipped.
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return pids;
}

std::string text(const Connection& c) {
  return c.LocalIP + ":" + std::to_string(c.LocalPort) + " " + c.RemoteIP + ":" + std::to_string(c.RemotePort) + " " +
         c.Status + " " + std::to_string(c.Pid);
}

std::vector<std::string> texts(const std::optional<std::vector<Connection>>& conns) {
  std::vector<std::string> out;
  if (conns) {
    for (const auto& c : *conns) out.push_back(text(c));
  }
  return out;
}

class FixtureProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copied tables name sockets by inodes that the link calls tie to processes.
    fs::copy(kFixtures + "/net", root_ + "/net");
    fs::create_directory(root_ + "/self");
    env_.set("HOST_PROC", root_);
  }
  fs::path pidDir(pid_t pid) {
    fs::path dir = fs::path(root_) / std::to_string(pid);
    fs::create_directories(dir);
    return dir;
  }
  void link(pid_t pid, const std::string& fd, const std::string& target) {
    fs::create_directories(pidDir(pid) / "fd");
    fs::create_symlink(target, pidDir(pid) / "fd" / fd);
  }
  test::TempDir tmp_{"vesk-conns"};
  std::string root_ = tmp_.str();
  test::HostRootEnv env_;
};

// Two processes share the listener of inode 12345 (a fork after listen):
// the one ROOT lists first owns it.
TEST_F(FixtureProc, OwnersComeFromTheFirstListedHolder) {
  LiveChild a, b, noFds;
  // /dev/null is no socket and is skipped like the malformed links below, so only four inodes come
  // out.
  link(a.pid, "0", "/dev/null");
  link(a.pid, "3", "socket:[12345]");
  link(a.pid, "4", "socket:[22222]");
  link(a.pid, "10", "socket:[");  // no inode at all
  link(b.pid, "5", "socket:[12345]");
  link(b.pid, "7", "socket:[22223]");
  link(b.pid, "9", "socket:[33333]");
  link(b.pid, "x", "socket:[66666]");   // not a descriptor number
  link(b.pid, "11", "socket:[6666x]");  // not a number
  pidDir(noFds.pid);                    // no fd directory: skipped
  const auto order = listingOrder(root_);
  // Whichever of a and b the listing meets first owns the shared inode 12345, with its own
  // descriptor, 3 or 5.
  const pid_t first = *std::find_if(order.begin(), order.end(), [&](int p) { return p == a.pid || p == b.pid; });

  auto owners = findSocketOwners(root_);
  ASSERT_TRUE(owners) << owners.error().Message;
  std::map<std::uint64_t, std::pair<int, int>> got;
  for (auto [inode, owner] : *owners) got[inode] = {owner.Pid, owner.Fd};
  EXPECT_EQ(got, (std::map<std::uint64_t, std::pair<int, int>>{
                     {12345, {first, first == a.pid ? 3 : 5}},
                     {22222, {a.pid, 4}},
                     {22223, {b.pid, 7}},
                     {33333, {b.pid, 9}},
                 }));
}

TEST_F(FixtureProc, CollectsReportedSocketsAndEveryLiveProcess) {
  LiveChild a, b, nameless, gone;
  link(a.pid, "3", "socket:[12345]");
  link(a.pid, "4", "socket:[22222]");
  link(b.pid, "5", "socket:[12345]");
  link(b.pid, "9", "socket:[33333]");
  // b's comm holds 15 characters while its cmdline's first argument ends in the 17-character name,
  // and the expected name is the longer one; nameless has no comm and is listed with an empty
  // name, and gone is ended before the collection and is absent.
  writeFile(pidDir(a.pid) / "comm", "bash\n");
  writeFile(pidDir(b.pid) / "comm", "abcdefghijklmno\n");
  writeFile(pidDir(b.pid) / "status", "Name:\tabcdefghijklmno\nGroups:\t\nPPid:\t1\n");
  writeFile(pidDir(b.pid) / "cmdline", std::string("/opt/app/abcdefghijklmnopq\0-v\0", 30));
  pidDir(nameless.pid);
  const pid_t gonePid = gone.pid;
  pidDir(gonePid);
  gone.end();
  const auto order = listingOrder(root_);
  const pid_t first = *std::find_if(order.begin(), order.end(), [&](int p) { return p == a.pid || p == b.pid; });
  const std::string f = std::to_string(first);

  Result result = collectConnections();
  // Each line is local, remote, status and owning pid, 0 when no process holds the inode; the
  // shared listener on port 53 goes to the first-listed holder.
  EXPECT_EQ(texts(result.Conns), (std::vector<std::string>{
                                     "127.0.0.1:53 0.0.0.0:0 LISTEN " + f,
                                     "127.0.0.1:8080 0.0.0.0:0 LISTEN " + std::to_string(a.pid),
                                     "127.0.0.1:8080 127.0.0.1:54321 ESTABLISHED " + std::to_string(b.pid),
                                     "127.0.0.1:23 0.0.0.0:0 LISTEN 0",
                                     "10.0.2.15:22 10.0.2.9:51514 ESTABLISHED 0",
                                     "::1:53 :::0 LISTEN 0",
                                     "2001:db8::1:8080 :::0 LISTEN 0",
                                     ":::8080 :::0 LISTEN 0",
                                 }));
  EXPECT_EQ(result.Procs,
            (std::map<std::int32_t, std::string>{{a.pid, "bash"}, {b.pid, "abcdefghijklmnopq"}, {nameless.pid, ""}}));
}

TEST_F(FixtureProc, NoReportableSocketLeavesTheListAbsent) {
  LiveChild a;
  // Missing IPv6 tables are no error; the only TCP line has state 06, not a reported status, so
  // the list is absent rather than empty while the process is still named.
  fs::remove(fs::path(root_) / "net" / "tcp6");  // a host without IPv6
  fs::remove(fs::path(root_) / "net" / "udp6");
  writeFile(pidDir(a.pid) / "comm", "idle\n");
  writeFile(fs::path(root_) / "net" / "tcp",
            "  sl  local_address\n   0: 0100007F:0035 00000000:0000 06 "
            "00000000:00000000 00:00000000 00000000 0 0 1 1\n");
  Result result = collectConnections();
  EXPECT_FALSE(result.Conns.has_value());
  EXPECT_EQ(result.Procs, (std::map<std::int32_t, std::string>{{a.pid, "idle"}}));
}

TEST_F(FixtureProc, ABrokenDescriptorDirectoryOrTableDropsOnlyTheConnections) {
  LiveChild a;
  writeFile(pidDir(a.pid) / "comm", "bash\n");
  // A regular file where the fd directory should be fails the whole owner search, which drops the
  // connections but keeps the processes.
  writeFile(pidDir(a.pid) / "fd", "");  // ENOTDIR: not one of the skipped errors
  EXPECT_FALSE(findSocketOwners(root_));
  Result result = collectConnections();
  EXPECT_FALSE(result.Conns.has_value());
  EXPECT_EQ(result.Procs, (std::map<std::int32_t, std::string>{{a.pid, "bash"}}));

  fs::remove(pidDir(a.pid) / "fd");
  // udp is an IPv4 table, so unlike tcp6 and udp6 its absence fails the table read.
  fs::remove(fs::path(root_) / "net" / "udp");
  result = collectConnections();
  EXPECT_FALSE(result.Conns.has_value());
  EXPECT_EQ(result.Procs.size(), 1u);

  // With no proc root at all, the process list is empty as well.
  env_.set("HOST_PROC", root_ + "/missing");
  result = collectConnections();
  EXPECT_FALSE(result.Conns.has_value());
  EXPECT_TRUE(result.Procs.empty());
}

using test::settleRuntimeThreads;
using test::threadCount;

// A table whose read never returns (a stalled filesystem) costs each cycle
// its limit, and once four such workers hang, the cycle gives up at once.
TEST_F(FixtureProc, AStalledTableTimesOutAndBoundsTheHangingWorkers) {
  const std::string tcp = root_ + "/net/tcp";
  fs::remove(tcp);
  // A FIFO with no writer makes open() block, like a read on a hung filesystem.
  ASSERT_EQ(::mkfifo(tcp.c_str(), 0600), 0);
  settleRuntimeThreads();
  const int threadsBefore = threadCount();

  ::testing::internal::CaptureStderr();
  std::vector<std::future<std::pair<Result, std::chrono::steady_clock::duration>>> calls;
  for (int i = 0; i < 4; ++i) {
    // Four calls run at once so that four workers hang together and fill the bound.
    calls.push_back(std::async(std::launch::async, [] {
      auto start = std::chrono::steady_clock::now();
      Result r = collectConnections();
      return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
    }));
  }
  for (auto& call : calls) {
    auto [result, took] = call.get();
    // Each stalled call still returns at its limit, with an empty list rather than an absent one,
    // and no processes.
    EXPECT_GE(took, kConnectionsTimeLimit - 100ms);
    EXPECT_LT(took, kConnectionsTimeLimit + 1500ms);
    ASSERT_TRUE(result.Conns.has_value());
    EXPECT_TRUE(result.Conns->empty());
    EXPECT_TRUE(result.Procs.empty());
  }
  auto start = std::chrono::steady_clock::now();
  Result fifth = collectConnections();
  // The fifth call finds no room for a worker and returns at once; its timeout is logged too,
  // hence five lines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_TRUE(fifth.Conns.has_value());
  EXPECT_TRUE(fifth.Conns->empty());
  const std::string log = ::testing::internal::GetCapturedStderr();

  std::size_t lines = 0;
  for (std::size_t pos = 0; (pos = log.find(" Network collection timed out\n", pos)) != std::string::npos; ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, 5u) << log;

  // Let the hanging readers go: a writer releases their open(), a plain
  // table takes the FIFO's place, and closing the writer ends their read.
  UniqueFd writer;
  for (int i = 0; i < 100 && !writer; ++i) {
    // With O_NONBLOCK, opening the write end succeeds only while some reader has the FIFO open, so
    // the loop waits for a blocked reader.
    writer.reset(::open(tcp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(writer) << "no reader holds the stalled table";
  writeFile(root_ + "/net/tcp.plain", "header\n");
  // The rename replaces only the name; readers already inside the FIFO see end of file once the
  // writer closes.
  fs::rename(root_ + "/net/tcp.plain", tcp);
  writer.reset();
  // Every hung worker thread must end, bringing the count back to where it started.
  for (int i = 0; i < 500 && threadCount() > threadsBefore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threadCount(), threadsBefore);
  Result after = collectConnections();
  ASSERT_TRUE(after.Conns.has_value());
  EXPECT_EQ(after.Conns->size(), 4u);  // only tcp6: its mapped line has no tcp twin now
}

// The real kernel: a loopback listener and a connected pair of this process.
TEST(HostConnections, FindsOwnLoopbackSocketsAndEveryProcess) {
  test::HostRootEnv env;  // the real /proc
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const unsigned port = ntohs(addr.sin_port);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The connected pair gives two ESTABLISHED lines, one per end, both owned by this process.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  sockaddr_in local{};
  len = sizeof local;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const unsigned clientPort = ntohs(local.sin_port);

  const auto before = listingOrder("/proc");
  Result result = collectConnections();
  const auto after = listingOrder("/proc");

  const std::string self = std::to_string(::getpid());
  const std::string p = std::to_string(port);
  const std::string c = std::to_string(clientPort);
  auto all = texts(result.Conns);
  for (const std::string& want :
       {"127.0.0.1:" + p + " 0.0.0.0:0 LISTEN " + self, "127.0.0.1:" + p + " 127.0.0.1:" + c + " ESTABLISHED " + self,
        "127.0.0.1:" + c + " 127.0.0.1:" + p + " ESTABLISHED " + self}) {
    // Each wanted line must appear exactly once, so the merge left no duplicate.
    EXPECT_EQ(std::count(all.begin(), all.end(), want), 1) << want;
  }
  for (const auto& conn : *result.Conns) {
    EXPECT_TRUE(conn.Status == "LISTEN" || conn.Status == "ESTABLISHED") << text(conn);
  }

  // Processes may start and end meanwhile: those in both listings must be there.
  std::set<int> stable;
  std::set<int> later(after.begin(), after.end());
  // Only pids present in both listings must appear; processes starting or ending during the
  // collection are not checked.
  for (int pid : before) {
    if (later.count(pid)) stable.insert(pid);
  }
  ASSERT_FALSE(stable.empty());
  for (int pid : stable) EXPECT_EQ(result.Procs.count(pid), 1u) << pid;
  // The entry for this process carries the test binary's name.
  EXPECT_EQ(result.Procs[::getpid()], "vesk_unit_tests");
}

}  // namespace
}  // namespace vesk
