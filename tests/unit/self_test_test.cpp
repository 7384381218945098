#include "agent/self_test.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/file_reader.hpp"
#include "common/trust_store.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Saves SSL_CERT_FILE and SSL_CERT_DIR, unsets them, and puts them back.
class CertEnv {
 public:
  CertEnv() {
    for (int i = 0; i < 2; ++i) {
      if (const char* v = ::getenv(kNames[i])) saved_[i] = v;
      ::unsetenv(kNames[i]);
    }
  }
  CertEnv(const CertEnv&) = delete;
  CertEnv& operator=(const CertEnv&) = delete;
  ~CertEnv() {
    for (int i = 0; i < 2; ++i) {
      if (saved_[i])
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char* kNames[2] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::optional<std::string> saved_[2];
};

using test::TempDir;

TEST(FindTrustStore, TakesTheFirstBundleThenTheFirstDirectoryOfTheDistributions) {
  CertEnv env;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<TrustStore> want;  // paths relative to the root
  } cases[] = {
      {"nothing", {}, {}, std::nullopt},
      {"Alpine", {"/etc/ssl/cert.pem"}, {}, TrustStore{"/etc/ssl/cert.pem", ""}},
      {"Red Hat before Alpine",
       {"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"},
       {},
       TrustStore{"/etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"Debian first",
       {"/etc/pki/tls/cacert.pem", "/etc/ssl/certs/ca-certificates.crt"},
       {},
       TrustStore{"/etc/ssl/certs/ca-certificates.crt", ""}},
      {"a directory only", {}, {"/etc/pki/tls/certs"}, TrustStore{"", "/etc/pki/tls/certs"}},
      {"a directory at a bundle's name is no bundle",
       {},
       {"/etc/ssl/cert.pem", "/etc/ssl/certs"},
       TrustStore{"", "/etc/ssl/certs"}},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) {
      fs::create_directories(fs::path(root.path().string() + f).parent_path());
      std::ofstream(root.path().string() + f) << "PEM";
    }
    for (const auto& d : c.dirs) fs::create_directories(root.path().string() + d);
    auto found = findTrustStore(root.path().string());
    ASSERT_EQ(found.has_value(), c.want.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->CAFile, c.want->CAFile.empty() ? "" : root.path().string() + c.want->CAFile) << c.name;
    EXPECT_EQ(found->CADir, c.want->CADir.empty() ? "" : root.path().string() + c.want->CADir) << c.name;
  }
}

// Either variable alone replaces the whole system store, bundle and
// directory alike: the other one stays unset rather than falling back.
TEST(FindTrustStore, TheVariablesReplaceTheSystemStore) {
  TempDir root;
  fs::create_directories(root.path() / "etc/ssl/certs");
  std::ofstream(root.path() / "etc/ssl/certs/ca-certificates.crt") << "PEM";
  const struct {
    const char* file;  // SSL_CERT_FILE, SSL_CERT_DIR; empty: unset
    const char* dir;
  } cases[] = {{"", "/private/ca"}, {"/private/ca.pem", ""}, {"/private/ca.pem", "/private/ca"}};
  for (const auto& c : cases) {
    CertEnv env;
    if (*c.file) ::setenv("SSL_CERT_FILE", c.file, 1);
    if (*c.dir) ::setenv("SSL_CERT_DIR", c.dir, 1);
    auto found = findTrustStore(root.path().string());
    ASSERT_TRUE(found.has_value()) << c.file << c.dir;
    EXPECT_EQ(found->CAFile, c.file);
    EXPECT_EQ(found->CADir, c.dir);
  }
}

// Stand-ins for a downloaded build, as shell scripts: the self-test starts
// whatever the kernel can run.
class RunSelfTest : public ::testing::Test {
 protected:
  std::string standIn(const std::string& body) {
    std::string path = (dir_.path() / ("stand-in-" + std::to_string(count_++))).string();
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir_;
  int count_ = 0;
};

constexpr const char* kVersionURL = "http://127.0.0.1:9/api/version";

TEST_F(RunSelfTest, PassesOnlyAnExitOfZeroWithTheOfferedVersionFirst) {
  const std::string longReason(300, 'r');
  struct Case {
    const char* name;
    std::string script;
    std::string reason;  // "" for a pass
  } cases[] = {
      // The version URL is its one argument; the service manager's socket
      // is not handed on.
      {"prints the offered version",
       std::string("#!/bin/sh\n[ $# = 1 ] && [ \"$1\" = ") + kVersionURL +
           " ] && [ -z \"$NOTIFY_SOCKET$WATCHDOG_USEC\" ] && echo 1.0.2\n",
       ""},
      {"more lines after the version", "#!/bin/sh\nprintf '1.0.2\\nready\\n'\n", ""},
      {"exits 1 with its reason", "#!/bin/sh\necho 'version check: status 500'\nexit 1\n",
       "exit status 1: version check: status 500"},
      {"exits 1 silently", "#!/bin/sh\nexit 1\n", "exit status 1"},
      {"a long reason is cut", "#!/bin/sh\necho " + longReason + "\nexit 1\n",
       "exit status 1: " + longReason.substr(0, kSelfTestReasonBytes)},
      {"binary bytes are shown escaped", "#!/bin/sh\nprintf 'a\\033[2Jb\\377c\\303\\251'\nexit 3\n",
       "exit status 3: a\\x1B[2Jb\\xFFc\xC3\xA9"},
      {"killed", "#!/bin/sh\necho 1.0.2\nkill -USR1 $$\n", "killed by signal SIGUSR1: 1.0.2"},
      {"another version", "#!/bin/sh\necho 1.0.3\n", "reports version \"1.0.3\", offered \"1.0.2\""},
      {"nothing", "#!/bin/sh\nexit 0\n", "reports version \"\", offered \"1.0.2\""},
      {"the version with a carriage return", "#!/bin/sh\nprintf '1.0.2\\r\\n'\n",
       "reports version \"1.0.2\\x0D\", offered \"1.0.2\""},
      {"not a program for this machine", "1.0.2\n", "Exec format error"},
  };
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  ::setenv("WATCHDOG_USEC", "60000000", 1);
  for (const auto& c : cases) {
    const std::string path = standIn(c.script);
    auto result = runSelfTest(path, "1.0.2", kVersionURL, 5s);
    if (c.reason.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().Message;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().Message, "self-test of " + path + ": " + c.reason) << c.name;
    }
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
}

// A self-test that hangs ends with the thread that started it: an agent
// stopped or killed meanwhile leaves nothing running.
TEST_F(RunSelfTest, TheBuildDiesWithTheThreadThatStartedIt) {
  const std::string pidFile = (dir_.path() / "self.pid").string();
  const std::string path = standIn("#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 60\n");
  // A forked helper plays the agent: its process ends while the self-test's
  // limit is far off.
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    std::thread([&] { (void)runSelfTest(path, "1.0.2", kVersionURL, 60s); }).detach();
    ::usleep(800000);
    ::_exit(0);  // every thread ends here, the self-test's starter too
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  pid_t child = 0;
  for (int i = 0; i < 100 && child == 0; ++i) {
    if (auto text = readFile(pidFile); text && !text->empty()) child = std::stoi(*text);
    ::usleep(20000);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < 100 && ::kill(child, 0) == 0; ++i) ::usleep(20000);
  EXPECT_NE(::kill(child, 0), 0) << "the self-test outlived the process that started it";
}

TEST(PrintableFirstLine, CutsOnACharacterBoundary) {
  EXPECT_EQ(printableFirstLine("abc\ndef", 200), "abc");
  EXPECT_EQ(printableFirstLine("ab\xC3\xA9", 3), "ab");  // é does not fit whole
  EXPECT_EQ(printableFirstLine("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(printableFirstLine("\x7F\x80", 200), "\\x7F\\x80");
}

TEST_F(RunSelfTest, ABuildThatNeverEndsIsKilledAtTheLimitWithItsChildren) {
  const std::string childPid = (dir_.path() / "child.pid").string();
  const std::string path = standIn("#!/bin/sh\nsleep 60 &\necho $! > " + childPid + "\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = runSelfTest(path, "1.0.2", kVersionURL, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message, "self-test of " + path + ": did not finish within 300 ms");
  EXPECT_LT(took, 3s);
  auto pid = readFile(childPid);
  ASSERT_TRUE(pid.ok());
  const pid_t child = std::stoi(*pid);
  // Killed with the group; the zombie is reaped by init, so poll briefly.
  for (int i = 0; i < 100 && ::kill(child, 0) == 0; ++i) ::usleep(20000);
  EXPECT_NE(::kill(child, 0), 0) << "the stand-in's child outlived the self-test";
}

TEST_F(RunSelfTest, AChildHoldingTheOutputOpenDoesNotHoldTheCheck) {
  const std::string path = standIn("#!/bin/sh\necho 1.0.2\nsleep 60 &\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = runSelfTest(path, "1.0.2", kVersionURL, 5s);
  EXPECT_TRUE(result.ok()) << result.error().Message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RunSelfTest, EndlessOutputIsReadOnlyUpToItsBound) {
  const std::string path = standIn("#!/bin/sh\nwhile :; do echo 1.0.2; done\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = runSelfTest(path, "1.0.2", kVersionURL, 2s);
  ASSERT_FALSE(result.ok());
  // Its output is cut off after the bound: it dies of the closed pipe.
  EXPECT_EQ(result.error().Message, "self-test of " + path + ": killed by signal SIGPIPE: 1.0.2");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A URL with a password stays out of the process list: no argument, the URL
// on standard input; a build that only takes the argument says why it fails.
TEST_F(RunSelfTest, AURLWithAPasswordComesOnStandardInput) {
  const std::string secret = "http://agent:s3cr%40t@127.0.0.1:9/api/version";
  struct Case {
    const char* name;
    std::string script;
    std::string reason;  // "" for a pass
  } cases[] = {
      {"reads it", "#!/bin/sh\n[ $# = 0 ] && [ \"$(cat)\" = '" + secret + "' ] && echo 1.0.2\n", ""},
      {"an older build, which takes only the argument",
       "#!/bin/sh\n[ $# = 0 ] && echo 'version check: no version URL given'\nexit 1\n",
       "exit status 1: version check: no version URL given (a build that takes the URL only as an argument, "
       "where every user would see its password)"},
      {"a build that never reads it", "#!/bin/sh\necho 1.0.2\n", ""},
  };
  for (const auto& c : cases) {
    const std::string path = standIn(c.script);
    auto result = runSelfTest(path, "1.0.2", secret, 5s);
    if (c.reason.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().Message;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().Message, "self-test of " + path + ": " + c.reason) << c.name;
    }
  }
}

TEST_F(RunSelfTest, ReadsItsURLUpToTheEndOrTheBound) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{40}, kSelfTestURLBytes + 10}) {
    const std::string path = (dir_.path() / "url").string();
    const std::string text(size, 'u');
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readSelfTestURL(fd), text.substr(0, kSelfTestURLBytes)) << size;
    ::close(fd);
  }
}

}  // namespace
}  // namespace vesk
