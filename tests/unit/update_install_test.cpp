/*
 * Tests the agent's self-update. installRelease gets the release through the Get function in
 * InstallSettings, saves it at "<exe>.new", checks its signature trailer against the PEM key and
 * runs SelfTest on it. It then keeps the old executable as "<exe>.prev" and moves the build,
 * without the trailer, into place, writing a "<exe>.trial" note. The fixture gives each process
 * its own directory and a scripted Get, so every case runs offline. commitRelease,
 * stripDeletedSuffix and readExePath are tested as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/build_config.hpp"
#include "agent/update_install.hpp"
#include "agent/updater.hpp"
#include "common/file_reader.hpp"
#include "signing_test_support.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The update task's line for an outcome, as the table rows write it: "" for
// none.
std::optional<std::string> line(const std::string& text) {
  // An empty text in a case table means no log line is expected.
  if (text.empty()) return std::nullopt;
  return text;
}

// Only one trailing " (deleted)", space included, is removed. A "(deleted)" with no space before
// it stays.
TEST(StripDeletedSuffix, RemovesOnlyTheKernelsOneSuffix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/orvik-agent", "/usr/bin/orvik-agent"},
      {"/usr/bin/orvik-agent (deleted)", "/usr/bin/orvik-agent"},
      {"/opt/a (deleted) (deleted)", "/opt/a (deleted)"},
      {"/opt/(deleted)", "/opt/(deleted)"},
      {" (deleted)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripDeletedSuffix(c.in), c.out) << c.in;
}

// What the stand-in transport does with one request.
struct Script {
  bool refused = false;  // no answer at all
  long status = 200;
  // Body chunks, handed to OnBody in order.
  std::vector<std::string> pieces;
  bool breaksOff = false;  // the body ends early, as the transport reports it
  std::chrono::milliseconds stallBeforeBreak{0};
};

// The answer follows the callbacks. A refused script fails with the URL in the error. If
// OnFinalStatus declines the status, no body is delivered, which is why the 404 and 302 cases
// leave no .new file. If OnBody returns false, delivery stops. breaksOff waits first, then returns
// "unexpected EOF" as the answer's error text.
std::function<Expected<HttpAnswer>(const std::string&, const GetOptions&)> scripted(Script s) {
  return [s = std::move(s)](const std::string& url, const GetOptions& o) -> Expected<HttpAnswer> {
    if (s.refused) return Error{"Get \"" + url + "\": connection refused"};
    if (!o.OnFinalStatus(s.status)) return HttpAnswer{s.status, std::nullopt};
    for (const auto& piece : s.pieces) {
      if (!o.OnBody(piece)) return HttpAnswer{s.status, std::nullopt};
    }
    if (s.breaksOff) {
      std::this_thread::sleep_for(s.stallBeforeBreak);
      return HttpAnswer{s.status, "unexpected EOF"};
    }
    return HttpAnswer{s.status, std::nullopt};
  };
}

class InstallRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by pid so that test processes running at once do not collide. Any
    // leftover from an earlier run is removed first.
    dir_ = fs::temp_directory_path() / ("vesk-install-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "orvik-agent").string();
    write(exe_, "old build");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::string read(const std::string& path) {
    auto text = readFile(path);
    return text ? *text : "<missing>";
  }

  InstallSettings settings(Script script) const {
    InstallSettings s;
    s.PublicKeyPem = key_.publicPem;
    s.Get = scripted(std::move(script));
    // Points installRelease at the fixture's executable, so every file it makes lands in dir_.
    s.ReadExePath = [exe = exe_]() -> Expected<std::string> { return exe; };
    return s;
  }

  fs::path dir_;
  std::string exe_;
  // signed_ is build_ with a signing trailer after it: the installed file equals build_, and the
  // first byte past build_ belongs to the trailer.
  testing::SigningKey key_ = testing::makeSigningKey();
  std::string build_ = testing::thisMachineElf();
  std::string signed_ = testing::signRelease(key_, build_);
};

TEST_F(InstallRelease, ReplacesTheExecutableWithTheBuildWithoutItsTrailer) {
  const std::string newPath = exe_ + ".new";
  const std::string half = signed_.substr(0, signed_.size() / 2);
  // Two pieces show that the body is joined across OnBody calls.
  InstallSettings s = settings({.pieces = {half, signed_.substr(half.size())}});
  // The newline in the offered version comes out escaped as \x0A, so the note stays one line per
  // version.
  s.OfferedVersion = "1.0.2\n";
  ::umask(077);
  auto result = installRelease("http://u/agent", s);
  ::umask(022);
  ASSERT_EQ(result.Result, InstallResult::Installed) << result.Detail;
  // The helper's note: one line per version, whatever the server sent.
  EXPECT_EQ(read(exe_ + ".trial"), "installed 1.0.2\\x0A\nreplaced " + std::string(kCurrentVersion) + "\n");
  EXPECT_EQ(installLogLine(result), "Update applied. Restarting service...");
  EXPECT_EQ(read(exe_), build_);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(newPath));
  // The replaced executable is kept for the service manager's rollback.
  EXPECT_EQ(read(exe_ + ".prev"), "old build");
  // The rollback copy goes through the scratch name ".prev.tmp", and none of it may be left
  // behind.
  EXPECT_FALSE(fs::exists(exe_ + ".prev.tmp"));
}

// A stale rollback target from an earlier attempt is replaced whole; a
// scratch name left by one is no obstacle.
TEST_F(InstallRelease, AStaleKeptExecutableIsReplaced) {
  const std::string prev = exe_ + ".prev";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"an older build", [&] { write(prev, "older build"); }},
      {"a link to the executable", [&] { ASSERT_EQ(::link(exe_.c_str(), prev.c_str()), 0); }},
      {"a symlink elsewhere", [&] { ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), prev.c_str()), 0); }},
      {"a scratch file left", [&] { write(prev + ".tmp", "scratch"); }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty directory holding only the old build.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    write(exe_, "old build");
    c.plant();
    auto result = installRelease("http://u/agent", settings({.pieces = {signed_}}));
    ASSERT_EQ(result.Result, InstallResult::Installed) << c.name << ": " << result.Detail;
    EXPECT_EQ(read(exe_), build_) << c.name;
    // Whatever was planted, .prev ends as a regular file holding the replaced build.
    EXPECT_EQ(read(prev), "old build") << c.name;
    EXPECT_FALSE(fs::is_symlink(prev)) << c.name;
    EXPECT_FALSE(fs::exists(prev + ".tmp")) << c.name;
  }
}

// Whatever is planted at the new file's name is replaced, never written through.
TEST_F(InstallRelease, PlantedLinksAtTheNewNameLeaveTheirTargetsAlone) {
  const std::string newPath = exe_ + ".new";
  const std::string victim = (dir_ / "victim").string();
  // The victim and the executable are reset before each kind of link.
  for (bool hardLink : {false, true}) {
    write(victim, "precious");
    write(exe_, "old build");
    fs::remove(newPath);
    if (hardLink)
      fs::create_hard_link(victim, newPath);
    else
      fs::create_symlink(victim, newPath);
    auto result = installRelease("http://u/agent", settings({.pieces = {signed_}}));
    ASSERT_EQ(result.Result, InstallResult::Installed) << result.Detail;
    EXPECT_EQ(read(victim), "precious") << (hardLink ? "hard link" : "symlink");
    EXPECT_EQ(read(exe_), build_);
  }
}

TEST_F(InstallRelease, FailuresLeaveTheExecutableAndSayWhy) {
  const std::string newPath = exe_ + ".new";
  const std::string half = signed_.substr(0, 1000);
  std::string badSignature = signed_;
  // Flipping the first trailer byte breaks the signature while the build stays intact.
  badSignature[build_.size()] ^= 0x01;
  struct Case {
    const char* name;
    Script script;
    std::string log;                    // the whole log line; "" for none
    std::optional<std::string> leftAt;  // content left at "<exe>.new", nullopt: no file
    // Limits default to the real ones. In the size case, two 1000-byte pieces against 1500 bytes:
    // the second piece would bring the total to 2000, so the download stops and .new holds only
    // the first 1000 bytes. In the time case, a 30 ms stall against a 20 ms limit gives a log line
    // naming both the limit and the EOF.
    std::uint64_t maxBytes = kMaxDownloadBytes;
    std::chrono::milliseconds timeLimit = kDownloadTimeLimit;
    bool noKey = false;
  } cases[] = {
      {"not found", {.status = 404, .pieces = {signed_}}, "", std::nullopt},
      {"redirect as final answer", {.status = 302, .pieces = {}}, "", std::nullopt},
      {"no answer",
       {.refused = true, .pieces = {}},
       "Download failed: Get \"http://u/agent\": connection refused",
       std::nullopt},
      {"body breaks off", {.pieces = {half}, .breaksOff = true}, "Save file failed: unexpected EOF", half},
      {"body over the size limit",
       {.pieces = {half, half}},
       "Save file failed: the download is larger than the limit of 1500 bytes",
       half,
       1500},
      {"body over the time limit",
       {.pieces = {half}, .breaksOff = true, .stallBeforeBreak = 30ms},
       "Save file failed: the download did not finish within the limit of 20 ms: unexpected EOF",
       half,
       kMaxDownloadBytes,
       20ms},
      {"wrong signature",
       {.pieces = {badSignature}},
       "Update failed: the release signature does not match the built-in update signing key",
       std::nullopt},
      {"unsigned", {.pieces = {build_}}, "Update failed: the download carries no release signature", std::nullopt},
      {"empty body", Script{}, "Update failed: the download carries no release signature", std::nullopt},
      {"no key built in",
       {.pieces = {signed_}},
       "Update failed: no update signing key is built into this agent",
       std::nullopt,
       kMaxDownloadBytes,
       kDownloadTimeLimit,
       true},
  };
  // .new is cleared before each case. The check for no file uses symlink_status, so even a
  // dangling link left there would count.
  for (const auto& c : cases) {
    fs::remove(newPath);
    InstallSettings s = settings(c.script);
    if (c.noKey) s.PublicKeyPem = "";
    s.MaxDownloadBytes = c.maxBytes;
    s.DownloadTimeLimit = c.timeLimit;
    auto result = installRelease("http://u/agent", s);
    ASSERT_NE(result.Result, InstallResult::Installed) << c.name;
    EXPECT_EQ(installLogLine(result), line(c.log)) << c.name;
    EXPECT_EQ(read(exe_), "old build") << c.name;
    if (c.leftAt) {
      EXPECT_EQ(read(newPath), *c.leftAt) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(newPath))) << c.name;
    }
  }
}

TEST_F(InstallRelease, ABrokenCopyIsRewrittenByTheNextAttempt) {
  const std::string newPath = exe_ + ".new";
  // The second, shorter download must truncate .new: 100 bytes remain, not 100 new bytes over the
  // old 3000.
  auto broken = installRelease("http://u/agent", settings({.pieces = {signed_.substr(0, 3000)}, .breaksOff = true}));
  ASSERT_NE(broken.Result, InstallResult::Installed);
  EXPECT_EQ(fs::file_size(newPath), 3000u);
  auto next = installRelease("http://u/agent", settings({.pieces = {signed_.substr(0, 100)}, .breaksOff = true}));
  ASSERT_NE(next.Result, InstallResult::Installed);
  EXPECT_EQ(read(newPath), signed_.substr(0, 100));
}

TEST_F(InstallRelease, SilentWithoutAnExecutablePath) {
  InstallSettings s = settings({.pieces = {signed_}});
  s.ReadExePath = []() -> Expected<std::string> { return Error{"readlink /proc/self/exe: gone"}; };
  auto result = installRelease("http://u/agent", s);
  EXPECT_EQ(result.Result, InstallResult::NoExecutablePath);
  EXPECT_EQ(installLogLine(result), std::nullopt);
  // Only the executable is left in the directory, so nothing was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(InstallRelease, ANewFileThatCannotBeMadeIsReported) {
  InstallSettings s = settings({.pieces = {signed_}});
  // The executable lies under a missing directory, so opening ".new" fails with ENOENT, and
  // systemError builds the expected message in the same format.
  const std::string exe = (dir_ / "gone" / "orvik-agent").string();
  s.ReadExePath = [exe]() -> Expected<std::string> { return exe; };
  auto result = installRelease("http://u/agent", s);
  EXPECT_EQ(result.Result, InstallResult::CreateFileFailed);
  EXPECT_EQ(installLogLine(result), "Create file failed: " + systemError("open", exe + ".new", ENOENT).Message);
  EXPECT_EQ(read(exe_), "old build");
}

// The self-test runs on the verified, executable new file, and a failure
// removes it before anything is replaced.
TEST_F(InstallRelease, AFailedSelfTestRemovesTheNewFile) {
  const std::string newPath = exe_ + ".new";
  for (bool passes : {false, true}) {
    write(exe_, "old build");
    InstallSettings s = settings({.pieces = {signed_}});
    std::string seen;
    s.SelfTest = [&](const std::string& path) -> Expected<void> {
      seen = read(path);
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      if (passes) return {};
      return Error{"self-test of " + path + ": exit status 1"};
    };
    auto result = installRelease("http://u/agent", s);
    EXPECT_EQ(seen, build_);
    if (passes) {
      EXPECT_EQ(result.Result, InstallResult::Installed);
      EXPECT_EQ(read(exe_), build_);
    } else {
      EXPECT_EQ(installLogLine(result), "Update failed: self-test of " + newPath + ": exit status 1");
      EXPECT_EQ(read(exe_), "old build");
      EXPECT_FALSE(fs::exists(newPath));
    }
  }
}

// No rollback target, no replacement: the executable stays and the new file
// goes.
TEST_F(InstallRelease, AnExecutableThatCannotBeKeptIsNotReplaced) {
  // A directory at the executable's name can be neither linked nor copied.
  fs::remove(exe_);
  // Linking a directory gives EPERM and the copy fallback gives EINVAL. The log joins the two
  // errors with "; ".
  fs::create_directories(fs::path(exe_) / "inside");
  auto result = installRelease("http://u/agent", settings({.pieces = {signed_}}));
  EXPECT_EQ(installLogLine(result),
            "Update failed: " + systemError("link", exe_ + " " + exe_ + ".prev.tmp", EPERM).Message + "; " +
                systemError("copy", exe_, EINVAL).Message);
  EXPECT_TRUE(fs::is_directory(exe_));
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  EXPECT_FALSE(fs::exists(exe_ + ".prev"));
}

// Only the installed build, once it has proved itself, drops the rollback
// target; the files stand beside this test binary so that hard links to it
// can be made.
TEST(CommitRelease, RemovesTheKeptFileOnlyForTheInstalledBuild) {
  auto self = readExePath();
  ASSERT_TRUE(self.ok()) << self.error().Message;
  // The directory is named by pid and lies beside the test binary.
  const fs::path dir = fs::path(*self).parent_path() / ("commit-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string exe = (dir / "orvik-agent").string();
  const std::string prev = exe + ".prev";
  auto writeText = [](const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  };
  struct Case {
    const char* name;
    bool exeIsSelf;
    const char* prevIs;  // "other", "self" or "none"
    // A commit takes place only when the executable is this binary and .prev holds another build.
    bool commits;        // the kept file, the note and the record go, with a line
  } cases[] = {
      {"installed build with an older one kept", true, "other", true},
      {"installed build kept as itself (its own update under way)", true, "self", false},
      {"another build at the executable's name", false, "other", false},
      {"nothing kept: a rolled-back build keeps its record", true, "none", false},
  };
  const std::string line = "Update committed: " + std::string(kCurrentVersion) + " replaces 0.9 for good";
  for (const auto& c : cases) {
    fs::remove(exe);
    fs::remove(prev);
    // A hard link makes the executable the very file that is running.
    if (c.exeIsSelf) {
      ASSERT_EQ(::link(self->c_str(), exe.c_str()), 0) << std::strerror(errno);
    } else {
      writeText(exe, "another build");
    }
    if (std::string_view(c.prevIs) == "other") writeText(prev, "older build");
    if (std::string_view(c.prevIs) == "self") {
      ASSERT_EQ(::link(self->c_str(), prev.c_str()), 0);
    }
    writeText(exe + ".trial", ("installed " + std::string(kCurrentVersion) + "\nreplaced 0.9\n").c_str());
    // A rolled-back record is planted each time. Only a commit removes it.
    writeText(exe + ".rolled-back", "version 1.0.3\nat 1\ncount 1\n");
    const std::optional<std::string> committed = commitRelease(exe);
    EXPECT_EQ(committed, c.commits ? std::optional<std::string>(line) : std::nullopt) << c.name;
    // .prev stays unless the commit went through, except in the case where none was planted.
    EXPECT_EQ(fs::exists(prev), !c.commits && std::string_view(c.prevIs) != "none") << c.name;
    EXPECT_EQ(fs::exists(exe + ".trial"), !c.commits) << c.name;
    EXPECT_EQ(fs::exists(exe + ".rolled-back"), !c.commits) << c.name;
  }
  fs::remove_all(dir);
}

TEST(ReadExePath, NamesThisTestBinary) {
  auto path = readExePath();
  ASSERT_TRUE(path.ok()) << path.error().Message;
  // canonical resolves the /proc link to the path of the running binary.
  EXPECT_EQ(fs::path(*path), fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace vesk
