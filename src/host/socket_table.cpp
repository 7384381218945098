#include "host/socket_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "common/file_reader.hpp"
#include "common/text.hpp"

namespace vesk {

namespace {

constexpr std::array<std::string_view, 12> kTcpStateNames = {
    "",          "ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};
constexpr std::string_view kDatagramStatus = "NONE";

constexpr std::size_t kFieldsNeeded = 10;

using Fields = std::string_view[kFieldsNeeded];

// The first fields of a line; false when it has fewer than needed.
bool tableFields(std::string_view line, Fields& fields) {
  return splitFields<SocketTableBlanks>(line, fields) == kFieldsNeeded;
}

// The kernel prints each 32-bit word of an address with %08X in host byte
// order; reading the word back as a native integer restores the bytes on
// any byte order.
bool decodeWords(std::string_view hex, std::uint8_t* bytes, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    auto word = parseHex<std::uint32_t>(hex.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(bytes + i * 4, &*word, 4);
  }
  return true;
}

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// "HEXADDR:HEXPORT" into bytes, with a dotted address (IPv4, IPv4-mapped
// IPv6) moved to the front and the rest zero.
bool decodeAddressBytes(std::string_view field, AddressFamily family, std::uint8_t (&bytes)[16],
                        std::uint16_t& port, bool& dotted) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  std::string_view portHex = field.substr(colon + 1);

  auto value = parseHex<std::uint32_t>(portHex);
  if (!value || *value > 0xFFFF) return false;
  port = static_cast<std::uint16_t>(*value);
  if (family == AddressFamily::IPv4) {
    std::memset(bytes, 0, sizeof bytes);
    dotted = true;
    return hex.size() == 8 && decodeWords(hex, bytes, 1);
  }
  if (hex.size() != 32 || !decodeWords(hex, bytes, 4)) return false;
  dotted = std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  if (dotted) {
    std::memmove(bytes, bytes + 12, 4);
    std::memset(bytes + 4, 0, 12);
  }
  return true;
}

std::string addressText(const std::uint8_t (&bytes)[16], bool dotted) {
  char text[48];
  return std::string(text, formatSocketAddress(bytes, dotted, text));
}

// One table line as a full entry, or false when it is malformed.
bool parseLine(std::string_view line, AddressFamily family, SocketType type, const SocketOwnerMap& owners,
               SocketEntry& entry) {
  Fields fields;
  if (!tableFields(line, fields)) return false;
  std::uint8_t local[16];
  std::uint8_t remote[16];
  bool localDotted = false;
  bool remoteDotted = false;
  if (!decodeAddressBytes(fields[1], family, local, entry.LocalPort, localDotted)) return false;
  if (!decodeAddressBytes(fields[2], family, remote, entry.RemotePort, remoteDotted)) return false;
  entry.Family = family;
  entry.Type = type;
  entry.LocalIP = addressText(local, localDotted);
  entry.RemoteIP = addressText(remote, remoteDotted);
  entry.Status = type == SocketType::Stream ? tcpStateName(fields[3]) : kDatagramStatus;
  entry.Pid = 0;
  entry.Fd = 0;
  if (auto inode = parseInode(fields[9])) {
    if (auto owner = owners.find(*inode); owner != owners.end()) {
      entry.Pid = owner->second.Pid;
      entry.Fd = owner->second.Fd;
    }
  }
  return true;
}

// Calls onLine for every line of the table at `path` after the header.
template <class OnLine>
Expected<void> forEachTableLine(const std::string& path, std::string& buffer, OnLine&& onLine) {
  bool header = true;
  return forEachLine(path, buffer, [&](std::string_view line) {
    if (header) {
      header = false;
    } else {
      onLine(line);
    }
  });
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

// A kernel without IPv6 has no such table.
bool missingIPv6Table(const Table& table, const std::string& path) {
  struct stat st;
  return table.family == AddressFamily::IPv6 && ::stat(path.c_str(), &st) != 0;
}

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

std::uint64_t recordKeyHash(const SocketRecord& r) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  std::uint64_t h = 0x243f6a8885a308d3ULL;
  std::size_t i = 0;
  for (; i + 8 <= kSocketKeyBytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes + i, kSocketKeyBytes - i);
  h = (h ^ tail) * 0x9e3779b97f4a7c15ULL;
  return h ^ (h >> 32);
}

bool sameKey(const SocketRecord& a, const SocketRecord& b) { return std::memcmp(&a, &b, kSocketKeyBytes) == 0; }

// Record numbers by key in open addressing, so that twins are found without
// a node per socket.
class RecordIndex {
 public:
  // False when an equal key is already there.
  bool insert(const SocketRecords& records, const SocketRecord& candidate, std::uint32_t number) {
    if ((count_ + 1) * 2 > slots_.size()) grow(records);
    std::size_t pos = recordKeyHash(candidate) & (slots_.size() - 1);
    while (slots_[pos] != 0) {
      if (sameKey(records[slots_[pos] - 1], candidate)) return false;
      pos = (pos + 1) & (slots_.size() - 1);
    }
    slots_[pos] = number + 1;
    ++count_;
    return true;
  }

 private:
  void grow(const SocketRecords& records) {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    for (std::uint32_t slot : old) {
      if (slot == 0) continue;
      std::size_t pos = recordKeyHash(records[slot - 1]) & (slots_.size() - 1);
      while (slots_[pos] != 0) pos = (pos + 1) & (slots_.size() - 1);
      slots_[pos] = slot;
    }
  }

  std::vector<std::uint32_t> slots_;  // record number + 1, 0 when free
  std::size_t count_ = 0;
};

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
  std::uint8_t bytes[16];
  bool dotted = false;
  SocketAddress address;
  if (!decodeAddressBytes(field, family, bytes, address.Port, dotted)) return std::nullopt;
  address.IP = addressText(bytes, dotted);
  return address;
}

std::string_view tcpStateName(std::string_view code) {
  if (code.size() != 2 || code[0] != '0') return {};
  char c = code[1];
  if (c >= '1' && c <= '9') return kTcpStateNames[static_cast<std::size_t>(c - '0')];
  if (c == 'A' || c == 'B') return kTcpStateNames[static_cast<std::size_t>(c - 'A' + 10)];
  return {};
}

std::vector<SocketEntry> parseSocketTable(std::string_view text, AddressFamily family, SocketType type,
                                          const SocketOwnerMap& owners) {
  std::vector<SocketEntry> entries;
  auto eol = text.find('\n');
  if (eol == std::string_view::npos) return entries;  // the header alone
  text.remove_prefix(eol + 1);
  SocketEntry entry;
  while (!text.empty()) {
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (parseLine(line, family, type, owners, entry)) entries.push_back(std::move(entry));
  }
  return entries;
}

Expected<std::vector<SocketEntry>> readSocketTables(const std::string& root, const SocketOwnerMap& owners) {
  std::vector<SocketEntry> tables[std::size(kTables)];
  std::string buffer;
  for (std::size_t t = 0; t < std::size(kTables); ++t) {
    const Table& table = kTables[t];
    const std::string path = root + table.name;
    if (missingIPv6Table(table, path)) continue;
    SocketEntry entry;
    auto read = forEachTableLine(path, buffer, [&](std::string_view line) {
      if (parseLine(line, table.family, table.type, owners, entry)) tables[t].push_back(std::move(entry));
    });
    if (!read) return read.error();
  }

  // The same socket may be listed twice (port sharing, an IPv4-mapped IPv6
  // socket): the first one stays. An open-addressing table of entry numbers
  // finds the twins without a node per socket.
  std::size_t offsets[std::size(kTables) + 1] = {0};
  for (std::size_t t = 0; t < std::size(kTables); ++t) offsets[t + 1] = offsets[t] + tables[t].size();
  const std::size_t total = offsets[std::size(kTables)];
  auto entryAt = [&](std::size_t n) -> const SocketEntry& {
    std::size_t t = 0;
    while (n >= offsets[t + 1]) ++t;
    return tables[t][n - offsets[t]];
  };
  auto keyOf = [](const SocketEntry& e) {
    return EntryKey{e.Type, e.LocalIP, e.LocalPort, e.RemoteIP, e.RemotePort, e.Status};
  };
  std::vector<bool> first(total);
  std::size_t keptCount = 0;
  {
    const std::size_t mask = std::bit_ceil(total * 2 + 2) - 1;
    std::vector<std::uint32_t> slots(mask + 1);  // entry number + 1, 0 when free
    for (std::size_t n = 0; n < total; ++n) {
      const EntryKey key = keyOf(entryAt(n));
      std::size_t pos = EntryKeyHash{}(key) & mask;
      bool twin = false;
      while (slots[pos] != 0) {
        if (keyOf(entryAt(slots[pos] - 1)) == key) {
          twin = true;
          break;
        }
        pos = (pos + 1) & mask;
      }
      if (twin) continue;
      slots[pos] = static_cast<std::uint32_t>(n + 1);
      first[n] = true;
      ++keptCount;
    }
  }
  std::vector<SocketEntry> kept;
  kept.reserve(keptCount);
  std::size_t i = 0;
  for (auto& entries : tables) {
    for (SocketEntry& e : entries) {
      if (first[i++]) kept.push_back(std::move(e));
    }
    entries = {};
  }
  return kept;
}

Expected<SocketRecords> readReportedSockets(const std::string& root, const SocketOwnerMap& owners) {
  SocketRecords records;
  RecordIndex index;
  std::string buffer;
  Fields fields;
  for (const Table& table : kTables) {
    const std::string path = root + table.name;
    if (missingIPv6Table(table, path)) continue;
    Expected<void> read;
    if (table.type == SocketType::Datagram) {
      // Never reported ("NONE"), but an unreadable one fails the read.
      read = forEachTableLine(path, buffer, [](std::string_view) {});
    } else {
      read = forEachTableLine(path, buffer, [&](std::string_view line) {
        if (!tableFields(line, fields)) return;
        // Only these two states are reported, and a twin always has the
        // state of its first: nothing else needs decoding.
        SocketRecord record;
        if (fields[3] == "01") {
          record.State = SocketRecord::kEstablished;
        } else if (fields[3] == "0A") {
          record.State = SocketRecord::kListen;
        } else {
          return;
        }
        bool localDotted = false;
        bool remoteDotted = false;
        if (!decodeAddressBytes(fields[1], table.family, record.Local, record.LocalPort, localDotted)) return;
        if (!decodeAddressBytes(fields[2], table.family, record.Remote, record.RemotePort, remoteDotted)) return;
        record.Dotted = static_cast<std::uint8_t>((localDotted ? SocketRecord::kLocalDotted : 0) |
                                                  (remoteDotted ? SocketRecord::kRemoteDotted : 0));
        if (!index.insert(records, record, static_cast<std::uint32_t>(records.size()))) return;
        if (auto inode = parseInode(fields[9])) {
          if (auto owner = owners.find(*inode); owner != owners.end()) record.Pid = owner->second.Pid;
        }
        records.push_back(record);
      });
    }
    if (!read) return read.error();
  }
  return records;
}

}  // namespace vesk
