#pragma once
// The host's processes: pids from ROOT's listing, and each one's name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace vesk {

// Entry names of the open ROOT that read as decimal signed 32-bit integers,
// in the filesystem's listing order.
Expected<std::vector<std::int32_t>> listPidEntries(int rootFd);

// True when `root` is a mount point of its own (a real proc mount) rather
// than a directory of some other filesystem (a fixture tree, a bind of a
// subdirectory). Any failed query counts as no mount point.
bool isMountPoint(const std::string& root);

// The pids of `listed` that are above 0 and still exist, ascending. On a
// mount point a process exists while hostProcPath(PID) can be queried;
// elsewhere the directory names prove nothing, so the null signal decides.
std::vector<std::int32_t> listProcesses(const std::string& root, std::vector<std::int32_t> listed);

// The same over the current proc root; empty when it cannot be listed.
std::vector<std::int32_t> listProcesses();

// A process's name: comm when it holds 1 to 14 bytes, else the "Name" of
// status, lengthened from the command line when comm cut it at 15 bytes.
// Empty when it cannot be read. `buffer` is reused across calls.
std::string readProcessName(std::int32_t pid, std::string& buffer);
std::string readProcessName(std::int32_t pid);

// The "Name" value of a status file, or nullopt when one of the numeric
// lines the name depends on does not parse.
std::optional<std::string_view> parseStatusName(std::string_view status);

// Last path element of the first argument of a command line (NUL-separated
// arguments), as the shell's basename would print it.
std::string_view commandBaseName(std::string_view cmdline);

}  // namespace vesk
