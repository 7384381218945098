// The agent's own time limits, linked with the release settings: the main
// test build runs with short ones, so each real limit is waited out here once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/build_config.hpp"
#include "agent/collect_connections.hpp"
#include "agent/collect_disk.hpp"
#include "agent/report_client.hpp"
#include "common/http_transport.hpp"
#include "common/unique_fd.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A proc tree in which one file is a FIFO without a writer: opening it
// blocks like a read on a hung filesystem. The writer end is opened at the
// end so that the stuck worker finishes before the tree goes.
class StalledProc {
 public:
  explicit StalledProc(const std::string& stalled) {
    char name[] = "/tmp/vesk-limits-XXXXXX";
    root_ = ::mkdtemp(name) ? name : "";
    fs::create_directories(fs::path(root_) / "1");
    fs::create_directories(fs::path(root_) / "net");
    fifo_ = root_ + "/" + stalled;
    if (::mkfifo(fifo_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo_;
    if (const char* v = ::getenv("HOST_PROC")) saved_ = v;
    ::setenv("HOST_PROC", root_.c_str(), 1);
  }
  ~StalledProc() {
    if (saved_.empty()) {
      ::unsetenv("HOST_PROC");
    } else {
      ::setenv("HOST_PROC", saved_.c_str(), 1);
    }
    for (int i = 0; i < 100; ++i) {
      UniqueFd writer(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (writer) break;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  std::string root_;
  std::string fifo_;
  std::string saved_;
};

TEST(ReleaseLimits, DiskFiguresAreAwaitedTwoSeconds) {
  EXPECT_EQ(kDiskTimeLimit, 2000ms);
  StalledProc proc("1/mountinfo");
  const auto start = Clock::now();
  auto disks = collectDisk();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(disks.has_value());
  EXPECT_TRUE(disks->empty());
  EXPECT_GE(took, 1950ms);
  EXPECT_LT(took, 3500ms);
}

TEST(ReleaseLimits, ConnectionsAreAwaitedThreeSeconds) {
  EXPECT_EQ(kConnectionsTimeLimit, 3000ms);
  StalledProc proc("net/tcp");
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  Result result = collectConnections();
  const auto took = Clock::now() - start;
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.Conns.has_value());
  EXPECT_TRUE(result.Conns->empty());
  EXPECT_GE(took, 2950ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_NE(log.find(" Network collection timed out\n"), std::string::npos) << log;
}

// A listener that never accepts: the kernel completes the connection and
// takes the request, and no answer ever comes.
TEST(ReleaseLimits, AReportIsGivenTenSeconds) {
  EXPECT_EQ(kReportTimeout, 10000ms);
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/report";

  ReportClient client;
  const auto start = Clock::now();
  auto sent = client.post(url, "{}");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message, "Post \"" + url + "\": " + std::string(kHeaderTimeoutCause));
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 11500ms);
}

}  // namespace
}  // namespace vesk
