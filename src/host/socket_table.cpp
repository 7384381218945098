#include "host/socket_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>

#include "common/file_reader.hpp"

namespace vesk {

namespace {

constexpr std::array<std::string_view, 12> kTcpStateNames = {
    "",          "ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};
constexpr std::string_view kDatagramStatus = "NONE";

constexpr std::size_t kFieldsNeeded = 10;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The kernel prints each 32-bit word of an address with %08X in host byte
// order; reading the word back as a native integer restores the bytes on
// any byte order.
bool decodeWords(std::string_view hex, std::uint8_t* bytes, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    const char* first = hex.data() + i * 8;
    std::uint32_t word = 0;
    auto [end, ec] = std::from_chars(first, first + 8, word, 16);
    if (ec != std::errc() || end != first + 8) return false;
    std::memcpy(bytes + i * 4, &word, 4);
  }
  return true;
}

void appendDotted(std::string& out, const std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) out.push_back('.');
    char digits[3];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr);
  }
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

}  // namespace

std::string formatIPv6(const std::uint8_t (&bytes)[16]) {
  std::string out;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    appendDotted(out, bytes + 12);
    return out;
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  int bestStart = -1;
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  char text[48];
  char* p = text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i != 0 && p[-1] != ':') *p++ = ':';
    p = std::to_chars(p, text + sizeof text, groups[i], 16).ptr;
  }
  out.assign(text, p);
  return out;
}

std::optional<SocketAddress> decodeSocketAddress(std::string_view field, AddressFamily family) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view hex = field.substr(0, colon);
  std::string_view portHex = field.substr(colon + 1);

  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(portHex.data(), portHex.data() + portHex.size(), port, 16);
  if (portHex.empty() || ec != std::errc() || end != portHex.data() + portHex.size() || port > 0xFFFF) {
    return std::nullopt;
  }

  SocketAddress address;
  address.Port = static_cast<std::uint16_t>(port);
  if (family == AddressFamily::IPv4) {
    std::uint8_t bytes[4];
    if (hex.size() != 8 || !decodeWords(hex, bytes, 1)) return std::nullopt;
    appendDotted(address.IP, bytes);
  } else {
    std::uint8_t bytes[16];
    if (hex.size() != 32 || !decodeWords(hex, bytes, 4)) return std::nullopt;
    address.IP = formatIPv6(bytes);
  }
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
  entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);

  std::string_view fields[kFieldsNeeded];
  while (!text.empty()) {
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    std::size_t count = 0;
    for (std::size_t pos = 0; pos < line.size() && count < kFieldsNeeded;) {
      if (isBlank(line[pos])) {
        ++pos;
        continue;
      }
      std::size_t end = pos;
      while (end < line.size() && !isBlank(line[end])) ++end;
      fields[count++] = line.substr(pos, end - pos);
      pos = end;
    }
    if (count < kFieldsNeeded) continue;

    auto local = decodeSocketAddress(fields[1], family);
    if (!local) continue;
    auto remote = decodeSocketAddress(fields[2], family);
    if (!remote) continue;

    SocketEntry& entry = entries.emplace_back();
    entry.Family = family;
    entry.Type = type;
    entry.LocalIP = std::move(local->IP);
    entry.LocalPort = local->Port;
    entry.RemoteIP = std::move(remote->IP);
    entry.RemotePort = remote->Port;
    entry.Status = type == SocketType::Stream ? tcpStateName(fields[3]) : kDatagramStatus;
    if (auto inode = parseInode(fields[9])) {
      if (auto owner = owners.find(*inode); owner != owners.end()) {
        entry.Pid = owner->second.Pid;
        entry.Fd = owner->second.Fd;
      }
    }
  }
  return entries;
}

Expected<std::vector<SocketEntry>> readSocketTables(const std::string& root, const SocketOwnerMap& owners) {
  struct Table {
    const char* name;
    AddressFamily family;
    SocketType type;
  };
  static constexpr Table kTables[] = {
      {"/net/tcp", AddressFamily::IPv4, SocketType::Stream},
      {"/net/tcp6", AddressFamily::IPv6, SocketType::Stream},
      {"/net/udp", AddressFamily::IPv4, SocketType::Datagram},
      {"/net/udp6", AddressFamily::IPv6, SocketType::Datagram},
  };
  std::vector<SocketEntry> tables[std::size(kTables)];
  std::string text;
  for (std::size_t t = 0; t < std::size(kTables); ++t) {
    const Table& table = kTables[t];
    const std::string path = root + table.name;
    if (table.family == AddressFamily::IPv6) {
      // A kernel without IPv6 has no such table.
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
    }
    if (auto read = readFileAt(AT_FDCWD, path.c_str(), text); !read) return read.error();
    tables[t] = parseSocketTable(text, table.family, table.type, owners);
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

}  // namespace vesk
