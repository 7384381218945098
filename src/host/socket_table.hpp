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

// The one join of sockets to owners, and the one dedup, whichever route
// read them. Sockets come first: a socket listed twice (port sharing,
// IPv4-mapped IPv6) is kept once, the first time (a tcp listing before a
// tcp6 one); the key is everything but the owner. Then the owners come, in
// the order that decides who wins: the first seen holder of a socket is its
// owner. No owner map is built: a busy host's would cost as much as its
// records.
class ReportedSocketList {
 public:
  // With Table and Inode set and Pid 0. False when a twin is kept instead.
  bool add(const SocketRecord& record);
  // After the last add, before the first addOwner.
  void beginOwners();
  void addOwner(std::uint64_t inode, std::int32_t pid);
  std::size_t size() const { return records_.size(); }
  SocketRecords take() &&;

 private:
  void grow();

  SocketRecords records_;
  // Stored record numbers + 1 (0: free) in open addressing, by key while
  // sockets are added and by inode while owners are: no node per socket.
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

// The reported sockets of the four tables of `root`, not yet with owners.
// The datagram tables are still read, since a failure to read them fails the
// whole read; a missing IPv6 table means a host without IPv6.
Expected<ReportedSocketList> readTableSockets(const std::string& root);

// The ESTABLISHED and LISTEN sockets of the four tables of `root` (tcp,
// tcp6, udp, udp6), in table and line order, each with its first owner. A
// socket listed twice (port sharing, IPv4-mapped IPv6) appears once, the
// first time. The datagram tables are still read, since a failure to read
// them fails the whole read; a missing IPv6 table means a host without IPv6.
Expected<SocketRecords> readReportedSockets(const std::string& root, const SocketOwnerMap& owners);

}  // namespace vesk
