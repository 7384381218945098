/*
 * Reads the four socket tables under a proc root into full entries, with addresses as text, state
 * names and first owners. Each table is read line by line through parseSocketLine, which splits
 * the fields, decodes both addresses and looks the inode up in the owner map. The per-table
 * results are then flattened into one pointer list, firstOfEachKey marks the first entry of each
 * key, and only those are moved out in table order. Keys view the entries' strings, so the marks
 * must be taken before any entry is moved.
 */
#include "support/socket_table_oracle.hpp"

#include <sys/stat.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include "common/file_reader.hpp"
#include "common/text.hpp"
#include "host/socket_records.hpp"

namespace vesk {

namespace {

// Indexed by the state code's value, 1 to 11; slot 0 holds the empty name.
constexpr std::array<std::string_view, 12> kTcpStateNames = {
    "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};
constexpr std::string_view kDatagramStatus = "NONE";
constexpr std::size_t kFieldsNeeded = 10;
// The first twelve bytes of an IPv4-mapped IPv6 address; such an address is printed as dotted IPv4
// from its last four bytes.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// formatSocketAddress writes into the buffer and returns the length it used, which bounds the
// string taken from it.
std::string addressText(const std::uint8_t (&bytes)[16], bool dotted) {
  char text[48];
  return std::string(text, formatSocketAddress(bytes, dotted, text));
}

struct Table {
  const char* name;
  AddressFamily family;
  SocketType type;
};
constexpr Table kTables[] = {
    {"/net/tcp", AddressFamily::IPv4, SocketType::Stream},
    {"/net/tcp6", AddressFamily::IPv6, SocketType::Stream},
    {"/net/udp", AddressFamily::IPv4, SocketType::Datagram},
    {"/net/udp6", AddressFamily::IPv6, SocketType::Datagram},
};

// Family is left out of the key, so a mapped tcp6 line whose address prints in dotted form matches
// the tcp line of the same socket.
struct EntryKey {
  SocketType Type;
  std::string_view LocalIP;
  std::uint16_t LocalPort;
  std::string_view RemoteIP;
  std::uint16_t RemotePort;
  std::string_view Status;
  bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
  std::size_t operator()(const EntryKey& k) const {
    std::hash<std::string_view> h;
    std::size_t seed = h(k.LocalIP);
    auto mix = [&seed](std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(h(k.RemoteIP));
    mix(h(k.Status));
    mix((static_cast<std::size_t>(k.LocalPort) << 16) | k.RemotePort);
    mix(static_cast<std::size_t>(k.Type));
    return seed;
  }
};

EntryKey keyOf(const SocketEntry& e) {
  return EntryKey{e.Type, e.LocalIP, e.LocalPort, e.RemoteIP, e.RemotePort, e.Status};
}

// Which entries of the concatenated tables are the first of their key, by
// an open-addressing table of entry numbers.
std::vector<bool> firstOfEachKey(const std::vector<const SocketEntry*>& all) {
  std::vector<bool> first(all.size());
  // At least twice as many slots as entries, rounded up to a power of two so the mask wraps
  // positions: with 3 entries, bit_ceil(8) gives 8 slots and mask 7. The table is never more than
  // half full, so each probe reaches a free slot.
  const std::size_t mask = std::bit_ceil(all.size() * 2 + 2) - 1;
  std::vector<std::uint32_t> slots(mask + 1);  // entry number + 1, 0 when free
  for (std::size_t n = 0; n < all.size(); ++n) {
    const EntryKey key = keyOf(*all[n]);
    std::size_t pos = EntryKeyHash{}(key)&mask;
    bool twin = false;
    while (slots[pos] != 0) {
      // Stored entries are compared by whole key, so a hash collision only lengthens the probe.
      if (keyOf(*all[slots[pos] - 1]) == key) {
        twin = true;
        break;
      }
      pos = (pos + 1) & mask;
    }
    if (twin) continue;
    slots[pos] = static_cast<std::uint32_t>(n + 1);
    first[n] = true;
  }
  return first;
}

}  // namespace

std::string formatIPv6(const std::uint8_t (&bytes)[16]) {
  std::uint8_t moved[16] = {};
  const bool dotted = std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  if (dotted) {
    std::memcpy(moved, bytes + 12, 4);
  } else {
    std::memcpy(moved, bytes, 16);
  }
  return addressText(moved, dotted);
}

std::optional<SocketAddress> decodeSocketAddress(std::string_view field, AddressFamily family) {
  auto end = decodeSocketEndpoint(field, family);
  if (!end) return std::nullopt;
  return SocketAddress{addressText(end->Bytes, end->Dotted), end->Port};
}

std::string_view tcpStateName(std::string_view code) {
  // Only two-character codes with a leading '0' are known: "0A" gives index 10, LISTEN, and "0B"
  // 11, CLOSING; lowercase letters, "00" and anything else give the empty name.
  if (code.size() != 2 || code[0] != '0') return {};
  char c = code[1];
  const auto digit = static_cast<std::size_t>(static_cast<unsigned char>(c));
  if (c >= '1' && c <= '9') return kTcpStateNames[digit - '0'];
  if (c == 'A' || c == 'B') return kTcpStateNames[digit - 'A' + 10];
  return {};
}

std::optional<SocketEntry> parseSocketLine(std::string_view line, AddressFamily family, SocketType type,
                                           const SocketOwnerMap& owners) {
  std::string_view fields[kFieldsNeeded];
  // Unless splitFields reports exactly ten fields the line is refused; field 1 is the local
  // address, 2 the remote, 3 the state and 9 the inode.
  if (splitFields<SocketTableBlanks>(line, fields) != kFieldsNeeded) return std::nullopt;
  auto local = decodeSocketAddress(fields[1], family);
  auto remote = decodeSocketAddress(fields[2], family);
  if (!local || !remote) return std::nullopt;
  SocketEntry entry{family,
                    type,
                    std::move(local->IP),
                    local->Port,
                    std::move(remote->IP),
                    remote->Port,
                    type == SocketType::Stream ? tcpStateName(fields[3]) : kDatagramStatus};
  // An unparsable inode, or one with no owner in the map, leaves Pid and Fd at 0.
  if (auto inode = parseInode(fields[9])) {
    if (auto owner = owners.find(*inode); owner != owners.end()) {
      entry.Pid = owner->second.Pid;
      entry.Fd = owner->second.Fd;
    }
  }
  return entry;
}

std::vector<SocketEntry> parseSocketTable(std::string_view text, AddressFamily family, SocketType type,
                                          const SocketOwnerMap& owners) {
  std::vector<SocketEntry> entries;
  auto eol = text.find('\n');
  // Text without any newline is taken as the header alone; a last line without its newline is
  // still parsed below.
  if (eol == std::string_view::npos) return entries;  // the header alone
  text.remove_prefix(eol + 1);
  while (!text.empty()) {
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (auto entry = parseSocketLine(line, family, type, owners)) entries.push_back(std::move(*entry));
  }
  return entries;
}

Expected<std::vector<SocketEntry>> readSocketTables(const std::string& root, const SocketOwnerMap& owners) {
  std::vector<SocketEntry> tables[std::size(kTables)];
  std::string buffer;
  for (std::size_t t = 0; t < std::size(kTables); ++t) {
    const Table& table = kTables[t];
    const std::string path = root + table.name;
    struct stat st;
    // Only an IPv6 table may be absent; a missing IPv4 table reaches forEachLine and fails the
    // whole read.
    if (table.family == AddressFamily::IPv6 && ::stat(path.c_str(), &st) != 0) continue;  // no IPv6
    bool header = true;
    auto read = forEachLine(path, buffer, [&](std::string_view line) {
      // exchange yields true for the first line only, which is the table's header.
      if (std::exchange(header, false)) return;
      if (auto entry = parseSocketLine(line, table.family, table.type, owners)) tables[t].push_back(std::move(*entry));
    });
    if (!read) return read.error();
  }
  // The same socket may be listed twice (port sharing, an IPv4-mapped IPv6
  // socket): the first one stays.
  std::vector<const SocketEntry*> all;
  for (const auto& entries : tables) {
    for (const SocketEntry& e : entries) all.push_back(&e);
  }
  const std::vector<bool> first = firstOfEachKey(all);
  std::vector<SocketEntry> kept;
  std::size_t i = 0;
  for (auto& entries : tables) {
    for (SocketEntry& e : entries) {
      // i walks the entries in the same table order in which all was filled, so first[i] belongs
      // to e.
      if (first[i++]) kept.push_back(std::move(e));
    }
  }
  return kept;
}

}  // namespace vesk
