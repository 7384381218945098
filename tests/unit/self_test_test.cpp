#include "agent/self_test.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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
      if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kNames[i]);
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
      {"Red Hat before Alpine", {"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"}, {},
       TrustStore{"/etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"Debian first", {"/etc/pki/tls/cacert.pem", "/etc/ssl/certs/ca-certificates.crt"}, {},
       TrustStore{"/etc/ssl/certs/ca-certificates.crt", ""}},
      {"a directory only", {}, {"/etc/pki/tls/certs"}, TrustStore{"", "/etc/pki/tls/certs"}},
      {"a directory at a bundle's name is no bundle", {}, {"/etc/ssl/cert.pem", "/etc/ssl/certs"},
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

TEST(FindTrustStore, TheVariablesReplaceTheSystemStore) {
  CertEnv env;
  TempDir root;
  fs::create_directories(root.path() / "etc/ssl/certs");
  std::ofstream(root.path() / "etc/ssl/certs/ca-certificates.crt") << "PEM";
  ::setenv("SSL_CERT_DIR", "/private/ca", 1);
  auto found = findTrustStore(root.path().string());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->CAFile, "");
  EXPECT_EQ(found->CADir, "/private/ca");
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

TEST_F(RunSelfTest, PassesOnlyAnExitOfZeroWithTheOfferedVersionFirst) {
  struct Case {
    const char* name;
    std::string script;
    std::string reason;  // "" for a pass
  } cases[] = {
      {"prints the offered version", "#!/bin/sh\n[ \"$VESK_SELF_TEST\" = 1 ] && [ $# = 0 ] && echo 1.0.2\n", ""},
      {"more lines after the version", "#!/bin/sh\nprintf '1.0.2\\nready\\n'\n", ""},
      {"exits 1", "#!/bin/sh\necho 'no trust store'\nexit 1\n", "exit status 1"},
      {"killed", "#!/bin/sh\necho 1.0.2\nkill -USR1 $$\n", "killed by signal SIGUSR1"},
      {"another version", "#!/bin/sh\necho 1.0.3\n", "reports version \"1.0.3\", offered \"1.0.2\""},
      {"nothing", "#!/bin/sh\nexit 0\n", "reports version \"\", offered \"1.0.2\""},
      {"the version with a carriage return", "#!/bin/sh\nprintf '1.0.2\\r\\n'\n",
       "reports version \"1.0.2\r\", offered \"1.0.2\""},
      {"not a program for this machine", "1.0.2\n", "Exec format error"},
  };
  for (const auto& c : cases) {
    const std::string path = standIn(c.script);
    auto result = runSelfTest(path, "1.0.2", 5s);
    if (c.reason.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().Message;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().Message, "self-test of " + path + ": " + c.reason) << c.name;
    }
  }
}

TEST_F(RunSelfTest, ABuildThatNeverEndsIsKilledAtTheLimitWithItsChildren) {
  const std::string childPid = (dir_.path() / "child.pid").string();
  const std::string path = standIn("#!/bin/sh\nsleep 60 &\necho $! > " + childPid + "\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = runSelfTest(path, "1.0.2", 300ms);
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
  auto result = runSelfTest(path, "1.0.2", 5s);
  EXPECT_TRUE(result.ok()) << result.error().Message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RunSelfTest, EndlessOutputIsReadOnlyUpToItsBound) {
  const std::string path = standIn("#!/bin/sh\nwhile :; do echo 1.0.2; done\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = runSelfTest(path, "1.0.2", 2s);
  ASSERT_FALSE(result.ok());
  // Its output is cut off after the bound: it dies of the closed pipe.
  EXPECT_EQ(result.error().Message, "self-test of " + path + ": killed by signal SIGPIPE");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace vesk
