#pragma once
// The kernel's socket tables (ROOT/net/tcp, tcp6, udp, udp6): one line per
// socket with hexadecimal addresses, a state code and the socket's inode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The ESTABLISHED and LISTEN sockets of the four tables of `root` (tcp,
// tcp6, udp, udp6), in table and line order, each with its first owner. A
// socket listed twice (port sharing, IPv4-mapped IPv6) appears once, the
// first time. The datagram tables are still read, since a failure to read
// them fails the whole read; a missing IPv6 table means a host without IPv6.
Expected<SocketRecords> readReportedSockets(const std::string& root, const SocketOwnerMap& owners);

}  // namespace vesk
