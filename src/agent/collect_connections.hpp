#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/report.hpp"
#include "host/socket_records.hpp"

namespace vesk {

struct Result {
  std::optional<std::vector<Connection>> Conns;
  std::map<std::int32_t, std::string> Procs;
};

// The same, with the connections kept as compact records until the report
// document is written.
struct SocketResult {
  std::optional<SocketRecords> Conns;
  std::map<std::int32_t, std::string> Procs;
};

// Chooses how every later collection reads the sockets and their owners:
// the BPF iterators when they load and read here, else the /proc walk for
// the life of the process. Call once at start, before any collection; after
// loading, the capabilities the iterators no longer need are given up. Gives
// the start line that names the route and, for the walk, why. Capabilities
// belong to each thread: call it before any thread starts.
std::string chooseSocketRoute();
// That line, for the log once the loop starts; empty before the choice.
const std::string& socketRouteLine();

// Established and listening TCP connections with their owners, and every
// process's name, gathered on a worker within 3 s.
SocketResult collectSockets();

// collectSockets with every connection as a record of texts.
Result collectConnections();

// The record of texts of one socket.
Connection toConnection(const SocketRecord& record);

}  // namespace vesk
