/*
 * Reads the kernel's TCP tables into binary records and joins each record to the pid that owns it.
 * readTableSockets decodes every ESTABLISHED or LISTEN line and passes it to
 * ReportedSocketList::add, which collapses twins through an open-addressing index over the record
 * key. readReportedSockets then calls beginOwners, which rebuilds the same slot vector as an index
 * by inode, feeds every owner through addOwner, and moves the records out with take. The calls
 * must come in that order, because slots_ holds key positions before beginOwners and inode
 * positions after it.
 */
#include "host/socket_table.hpp"

#include <sys/stat.h>

#include <cstring>

#include "common/file_reader.hpp"
#include "common/text.hpp"

namespace vesk {

namespace {

// Fields 0 to 9 of a table line: 1 and 2 are the endpoints, 3 is the state and 9 is the inode.
constexpr std::size_t kFieldsNeeded = 10;

// The kernel prints each 32-bit word of an address with %08X in host byte
// order; reading the word back as a native integer restores the bytes on
// any byte order.
bool decodeWords(std::string_view hex, std::uint8_t* bytes, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    // Callers check the length first, so each substring is a full 8 digits. On a little-endian
    // host "0100007F" reads as 0x0100007F and is stored as 7F 00 00 01, which is 127.0.0.1.
    auto word = parseHex<std::uint32_t>(hex.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(bytes + i * 4, &*word, 4);
  }
  return true;
}

// The ::ffff:0:0/96 prefix of an IPv4-mapped IPv6 address.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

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
  bool stream;
};
// tcp must come before tcp6: add keeps the lower Table of two twins.
constexpr Table kTables[] = {
    {"/net/tcp", AddressFamily::IPv4, true},
    {"/net/tcp6", AddressFamily::IPv6, true},
    {"/net/udp", AddressFamily::IPv4, false},
    {"/net/udp6", AddressFamily::IPv6, false},
};

// A kernel without IPv6 has no such table.
bool missingIPv6Table(const Table& table, const std::string& path) {
  struct stat st;
  // Only an IPv6 table may be absent; a missing IPv4 table fails in forEachLine.
  return table.family == AddressFamily::IPv6 && ::stat(path.c_str(), &st) != 0;
}

std::uint64_t recordKeyHash(const SocketRecord& r) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  std::uint64_t h = 0x243f6a8885a308d3ULL;
  std::size_t i = 0;
  // kSocketKeyBytes is 38, so words are taken at offsets 0, 8, 16 and 24, and the 6 bytes from 32
  // (ports, Dotted, State) form the tail.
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

// State is part of the key, so a LISTEN and an ESTABLISHED line with the same endpoints are kept
// apart.
bool sameKey(const SocketRecord& a, const SocketRecord& b) { return std::memcmp(&a, &b, kSocketKeyBytes) == 0; }

}  // namespace

std::optional<SocketEndpoint> decodeSocketEndpoint(std::string_view field, AddressFamily family) {
  auto colon = field.find(':');
  // Exactly one colon is allowed.
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string_view hex = field.substr(0, colon);
  auto port = parseHex<std::uint32_t>(field.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  SocketEndpoint end;
  end.Port = static_cast<std::uint16_t>(*port);
  if (family == AddressFamily::IPv4) {
    if (hex.size() != 8 || !decodeWords(hex, end.Bytes, 1)) return std::nullopt;
    end.Dotted = true;
    return end;
  }
  if (hex.size() != 32 || !decodeWords(hex, end.Bytes, 4)) return std::nullopt;
  // A mapped address is stored like IPv4, so it compares equal to the same socket from the tcp
  // table.
  end.Dotted = std::memcmp(end.Bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  if (end.Dotted) {
    std::memmove(end.Bytes, end.Bytes + 12, 4);
    std::memset(end.Bytes + 4, 0, 12);
  }
  return end;
}

std::optional<SocketLine> decodeSocketLine(std::string_view line, AddressFamily family) {
  std::string_view fields[kFieldsNeeded];
  if (splitFields<SocketTableBlanks>(line, fields) != kFieldsNeeded) return std::nullopt;
  // Only these two states are reported, and a twin always has the state of
  // its first: nothing else needs decoding.
  SocketLine decoded;
  SocketRecord& record = decoded.Record;
  // The state is checked first, so a line in any other state costs no address decoding.
  if (fields[3] == "01") {
    record.State = SocketRecord::kEstablished;
  } else if (fields[3] == "0A") {
    record.State = SocketRecord::kListen;
  } else {
    return std::nullopt;
  }
  auto local = decodeSocketEndpoint(fields[1], family);
  if (!local) return std::nullopt;
  auto remote = decodeSocketEndpoint(fields[2], family);
  if (!remote) return std::nullopt;
  std::memcpy(record.Local, local->Bytes, sizeof record.Local);
  std::memcpy(record.Remote, remote->Bytes, sizeof record.Remote);
  record.LocalPort = local->Port;
  record.RemotePort = remote->Port;
  record.Dotted = static_cast<std::uint8_t>((local->Dotted ? SocketRecord::kLocalDotted : 0) |
                                            (remote->Dotted ? SocketRecord::kRemoteDotted : 0));
  // A field that is not an inode is left as nullopt, and readTableSockets stores it as 0.
  decoded.Inode = parseInode(fields[9]);
  return decoded;
}

namespace {

std::uint64_t inodeHash(std::uint64_t inode) {
  const std::uint64_t h = inode * 0x9e3779b97f4a7c15ULL;
  return h ^ (h >> 29);
}

// Linear probing stays short up to three quarters full.
bool overLoad(std::size_t count, std::size_t slots) { return count * 4 >= slots * 3; }

}  // namespace

bool ReportedSocketList::add(const SocketRecord& record) {
  // Slot counts are powers of two (1024, then doubled), so masking with size - 1 picks the slot.
  // At 1024 slots the table grows when the next add would make 768 entries.
  if (slots_.empty() || overLoad(count_ + 1, slots_.size())) grow();
  std::size_t pos = recordKeyHash(record) & (slots_.size() - 1);
  while (slots_[pos] != 0) {
    const std::size_t kept = slots_[pos] - 1;
    if (sameKey(records_[kept], record)) {
      // The tables list tcp before tcp6; one route reads both at once.
      if (records_[kept].Table <= record.Table) return false;
      // The kept twin is dropped and its slot points to the new record. count_ stays the same
      // because no slot is added.
      records_.drop(kept);
      slots_[pos] = static_cast<std::uint32_t>(records_.stored()) + 1;
      records_.push_back(record);
      return true;
    }
    pos = (pos + 1) & (slots_.size() - 1);
  }
  // The index of the record being pushed, plus 1, because 0 marks a free slot.
  slots_[pos] = static_cast<std::uint32_t>(records_.stored()) + 1;
  ++count_;
  records_.push_back(record);
  return true;
}

void ReportedSocketList::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  for (std::uint32_t slot : old) {
    if (slot == 0) continue;
    // Dropped records no longer have a slot, so only live ones are rehashed.
    std::size_t pos = recordKeyHash(records_[slot - 1]) & (slots_.size() - 1);
    while (slots_[pos] != 0) pos = (pos + 1) & (slots_.size() - 1);
    slots_[pos] = slot;
  }
}

void ReportedSocketList::beginOwners() {
  std::size_t size = 1024;
  while (overLoad(records_.size(), size)) size *= 2;
  // The key index goes before the inode index comes, so the two never
  // take room at once.
  slots_ = {};
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < records_.stored(); ++i) {
    const SocketRecord& r = records_[i];
    // Dropped records and records without an inode get no slot, so addOwner can never match them.
    if (r.State == 0 || r.Inode == 0) continue;
    std::size_t pos = inodeHash(r.Inode) & (size - 1);
    while (slots_[pos] != 0) pos = (pos + 1) & (size - 1);
    slots_[pos] = static_cast<std::uint32_t>(i) + 1;
  }
}

void ReportedSocketList::addOwner(std::uint64_t inode, std::int32_t pid) {
  // Empty slots mean beginOwners has not run or take already has; an inode of 0 would match only
  // records that have none.
  if (slots_.empty() || inode == 0) return;
  for (std::size_t pos = inodeHash(inode) & (slots_.size() - 1); slots_[pos] != 0;
       pos = (pos + 1) & (slots_.size() - 1)) {
    SocketRecord& r = records_[slots_[pos] - 1];
    if (r.Inode != inode) continue;
    // A pid already set is kept, and probing stops at the first record with this inode.
    if (r.Pid == 0) r.Pid = pid;
    return;
  }
}

// rvalue-qualified: the list's index is released and the list is unusable afterward.
SocketRecords ReportedSocketList::take() && {
  slots_ = {};
  count_ = 0;
  return std::move(records_);
}

Expected<ReportedSocketList> readTableSockets(const std::string& root) {
  ReportedSocketList list;
  std::string buffer;
  for (const Table& table : kTables) {
    const std::string path = root + table.name;
    if (missingIPv6Table(table, path)) continue;
    Expected<void> read;
    if (!table.stream) {
      // Never reported ("NONE"), but an unreadable one fails the read.
      read = forEachTableLine(path, buffer, [](std::string_view) {});
    } else {
      read = forEachTableLine(path, buffer, [&](std::string_view line) {
        auto decoded = decodeSocketLine(line, table.family);
        if (!decoded) return;
        decoded->Record.Table =
            table.family == AddressFamily::IPv4 ? SocketRecord::kTcpTable : SocketRecord::kTcp6Table;
        decoded->Record.Inode = decoded->Inode.value_or(0);
        // A false return (twin kept) needs no action.
        list.add(decoded->Record);
      });
    }
    if (!read) return read.error();
  }
  return list;
}

Expected<SocketRecords> readReportedSockets(const std::string& root, const SocketOwnerMap& owners) {
  auto list = readTableSockets(root);
  if (!list) return list.error();
  list->beginOwners();
  // The map holds first owners only: their order no longer matters.
  for (const auto& [inode, owner] : owners) list->addOwner(inode, owner.Pid);
  return std::move(*list).take();
}

}  // namespace vesk
