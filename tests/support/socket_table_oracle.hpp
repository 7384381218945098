#pragma once
// The full-entry reader of the socket tables: every line in every state as
// texts, merged with a hash table of its own. It does not ship; tests, the
// fuzz target and the benchmark hold the compact reader of
// host/socket_table.hpp against it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "host/socket_owners.hpp"
#include "host/socket_table.hpp"

namespace vesk {

enum class SocketType : std::uint8_t { Stream, Datagram };

struct SocketEntry {
  AddressFamily Family = AddressFamily::IPv4;
  SocketType Type = SocketType::Stream;
  std::string LocalIP;
  std::uint16_t LocalPort = 0;
  std::string RemoteIP;
  std::uint16_t RemotePort = 0;
  std::string_view Status;  // always one of the constant state names
  std::int32_t Pid = 0;     // first owner, 0 when none was seen
  std::int32_t Fd = 0;
};

struct SocketAddress {
  std::string IP;
  std::uint16_t Port = 0;
};

// "HEXADDR:HEXPORT" as the tables print it, or nullopt when the field is
// malformed.
std::optional<SocketAddress> decodeSocketAddress(std::string_view field, AddressFamily family);

// RFC 5952 text of an IPv6 address, IPv4-mapped ones in dotted form.
std::string formatIPv6(const std::uint8_t (&bytes)[16]);

// The name of a TCP state code ("0A" is "LISTEN"), empty for unknown codes.
std::string_view tcpStateName(std::string_view code);

// One table line as a full entry with its first owner; nullopt when malformed.
std::optional<SocketEntry> parseSocketLine(std::string_view line, AddressFamily family, SocketType type,
                                           const SocketOwnerMap& owners);

// Every well-formed line of one table, in line order, with its first owner.
std::vector<SocketEntry> parseSocketTable(std::string_view text, AddressFamily family, SocketType type,
                                          const SocketOwnerMap& owners);

// The four tables of `root` in the order tcp, tcp6, udp, udp6, merged so
// that a socket seen twice (port sharing, IPv4-mapped IPv6) appears once.
// A missing IPv6 table means a host without IPv6; any other failure fails
// the whole read.
Expected<std::vector<SocketEntry>> readSocketTables(const std::string& root, const SocketOwnerMap& owners);

}  // namespace vesk
