#pragma once
// A downloaded build proves it can run on this host before it replaces the
// running agent: an executable for another CPU level or C library, or a
// server that serves another version than it offers, would otherwise be
// restarted by systemd forever.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vesk {

inline constexpr std::string_view kSelfTestVariable = "VESK_SELF_TEST";
inline constexpr std::chrono::milliseconds kSelfTestTimeLimit = std::chrono::seconds(10);
inline constexpr std::size_t kSelfTestOutputBytes = 4096;

// Starts `path` once without arguments, with this process's environment plus
// VESK_SELF_TEST=1, standard input and error on /dev/null. It passes when it
// exits 0 within `limit` and the first line of its output (at most
// kSelfTestOutputBytes are read) is `offeredVersion`. The error's message is
// "self-test of PATH: " and the reason. Its whole process group is killed
// when it ends or runs out of time.
Expected<void> runSelfTest(const std::string& path, std::string_view offeredVersion,
                           std::chrono::milliseconds limit = kSelfTestTimeLimit);

// The new agent's side: checks that it can work on this host (a trust store,
// the kernel's stat and meminfo), prints its version or the reason on
// standard output and returns the exit status (0 or 1).
int selfTestMain();

}  // namespace vesk
