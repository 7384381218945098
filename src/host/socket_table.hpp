#pragma once
// The kernel's socket tables (ROOT/net/tcp, tcp6, udp, udp6): one line per
// socket with hexadecimal addresses, a state code and the socket's inode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "host/socket_owners.hpp"
#include "host/socket_records.hpp"

namespace vesk {

enum class AddressFamily : std::uint8_t { IPv4, IPv6 };

// One "HEXADDR:HEXPORT" field as a record holds it: a dotted address (IPv4,
// IPv4-mapped IPv6) in the first 4 bytes and zeros after.
struct SocketEndpoint {
  std::uint8_t Bytes[16] = {};
  std::uint16_t Port = 0;
  bool Dotted = false;
};

// The field decoded, or nullopt when it is malformed.
std::optional<SocketEndpoint> decodeSocketEndpoint(std::string_view field, AddressFamily family);

// One line of a TCP table as the record a report carries (owner not yet
// known: Pid 0) and the inode that finds its owner.
struct SocketLine {
  SocketRecord Record;
  std::optional<std::uint64_t> Inode;  // nullopt when the field is not an inode
};

// A table line in a reported state (ESTABLISHED, LISTEN); nullopt for a
// malformed line or any other state.
std::optional<SocketLine> decodeSocketLine(std::string_view line, AddressFamily family);

// The pid of a socket's first owner; 0 when it has none or no inode.
std::int32_t ownerPid(const SocketOwnerMap& owners, std::optional<std::uint64_t> inode);

// Reported sockets in the order they are added. A socket listed twice (port
// sharing, IPv4-mapped IPv6) is kept once, the first time with its owner;
// the key is everything but the owner. Both routes to the sockets build
// their list through this one.
class ReportedSocketList {
 public:
  // False when an equal key is already there.
  bool add(const SocketRecord& record);
  SocketRecords take() &&;

 private:
  void grow();

  SocketRecords records_;
  // Record numbers by key in open addressing, so that twins are found
  // without a node per socket: record number + 1, 0 when free.
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

// The ESTABLISHED and LISTEN sockets of the four tables of `root` (tcp,
// tcp6, udp, udp6), in table and line order, each with its first owner. A
// socket listed twice (port sharing, IPv4-mapped IPv6) appears once, the
// first time. The datagram tables are still read, since a failure to read
// them fails the whole read; a missing IPv6 table means a host without IPv6.
Expected<SocketRecords> readReportedSockets(const std::string& root, const SocketOwnerMap& owners);

}  // namespace vesk
