#pragma once
// A downloaded build proves, before it replaces the running agent, that it
// runs on this host and reaches this server the way the agent must: an
// executable for another CPU, or one whose TLS, resolver or proxy handling
// is broken, would otherwise strand the host.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/updater.hpp"
#include "common/expected.hpp"

namespace vesk {

// The program name that starts a build in self-test mode. Only a name, never
// the environment, selects it: a variable in the service's environment file
// must not turn every start into a self-test.
inline constexpr std::string_view kSelfTestProgramName = "orvik-agent-self-test";
// The new build's version request has the hourly check's limit: a slow
// server that the agent can update from must not refuse every build. The old
// agent waits that long and a little more for the build to start and answer.
inline constexpr std::chrono::milliseconds kSelfTestRequestLimit = kVersionRequestLimit;
inline constexpr std::chrono::milliseconds kSelfTestTimeLimit = kSelfTestRequestLimit + std::chrono::seconds(10);
inline constexpr std::size_t kSelfTestOutputBytes = 4096;
// The most of the new build's reason that reaches the log line.
inline constexpr std::size_t kSelfTestReasonBytes = 200;

// Starts `path` as kSelfTestProgramName with `versionURL` as its one
// argument, or, when the URL carries a password, with no argument and the
// URL on its standard input (the process list shows every user the
// arguments); standard error on /dev/null. It passes when it exits 0
// within `limit` and the first line of its output (at most
// kSelfTestOutputBytes are read) is `offeredVersion`. The error's message is
// "self-test of PATH: " and the reason, with the build's own first line
// after a failed exit. Its whole process group is killed when it ends or
// runs out of time, and it dies with the calling thread.
Expected<void> runSelfTest(const std::string& path, std::string_view offeredVersion, const std::string& versionURL,
                           std::chrono::milliseconds limit = kSelfTestTimeLimit);

// The new build's side: it must be able to take a later update, so a build
// without an update signing key fails; then one version request for
// `versionURL`. Prints this build's version (status 200 and a version
// document) or the reason on standard output and returns the exit status
// (0 or 1).
int selfTestMain(const std::string& versionURL);

// The version URL from standard input (at most kSelfTestURLBytes, up to the
// end of input).
inline constexpr std::size_t kSelfTestURLBytes = 64 * 1024;
std::string readSelfTestURL(int fd);

// The first line of `output`, cut at `maxBytes` on a character boundary,
// with control bytes and bytes that are not UTF-8 shown as "\xNN".
std::string printableFirstLine(std::string_view output, std::size_t maxBytes);

}  // namespace vesk
