#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/bpf/socket_iterator_records.h"
#include "host/socket_iterators.hpp"
#include "host/socket_table.hpp"

namespace vesk {
namespace {

vesk_tcp_record tcpRecord(std::uint8_t family, std::uint8_t state, const char* local, std::uint16_t localPort,
                          const char* remote, std::uint16_t remotePort, std::uint64_t inode) {
  vesk_tcp_record rec{};
  rec.family = family;
  rec.state = state;
  rec.local_port = localPort;
  rec.remote_port = remotePort;
  rec.inode = inode;
  const int af = family == VESK_RECORD_IPV6 ? AF_INET6 : AF_INET;
  EXPECT_EQ(::inet_pton(af, local, rec.local), 1) << local;
  EXPECT_EQ(::inet_pton(af, remote, rec.remote), 1) << remote;
  return rec;
}

struct TcpCase {
  vesk_tcp_record rec;
  // The same socket's line in /proc/net/tcp or tcp6; nullopt: the record is refused.
  std::optional<std::string> line;
  AddressFamily family;
};

// Each record decodes to exactly the record and inode that the same socket's
// table line gives, in the table of its family.
TEST(DecodeTcpRecord, MatchesTheSocketTableLine) {
  const auto v4 = AddressFamily::IPv4;
  const auto v6 = AddressFamily::IPv6;
  const TcpCase cases[] = {
      {tcpRecord(VESK_RECORD_IPV4, 1, "10.0.2.15", 22, "10.0.2.9", 51514, 777),
       "1: 0F02000A:0016 0902000A:C93A 01 0:0 0:0 0 0 0 777", v4},
      {tcpRecord(VESK_RECORD_IPV4, 10, "127.0.0.1", 53, "0.0.0.0", 0, 12345),
       "0: 0100007F:0035 00000000:0000 0A 0:0 0:0 0 0 0 12345", v4},
      {tcpRecord(VESK_RECORD_IPV6, 10, "2001:db8::1", 8080, "::", 0, 1),
       "4: B80D0120000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 1", v6},
      {tcpRecord(VESK_RECORD_IPV6, 1, "::ffff:127.0.0.1", 22, "::ffff:127.0.0.1", 23, 9),
       "3: 0000000000000000FFFF00000100007F:0016 0000000000000000FFFF00000100007F:0017 01 0:0 0:0 0 0 0 9", v6},
      // A socket without a file: the table prints inode 0, which no owner has.
      {tcpRecord(VESK_RECORD_IPV4, 10, "0.0.0.0", 80, "0.0.0.0", 0, 0),
       "2: 00000000:0050 00000000:0000 0A 0:0 0:0 0 0 0 x", v4},
      {tcpRecord(VESK_RECORD_IPV4, 6, "127.0.0.1", 80, "0.0.0.0", 0, 1), std::nullopt, v4},  // TIME_WAIT
      {tcpRecord(9, 1, "127.0.0.1", 80, "0.0.0.0", 0, 1), std::nullopt, v4},                 // unknown family
  };
  for (const auto& c : cases) {
    std::uint8_t bytes[kTcpRecordBytes];
    std::memcpy(bytes, &c.rec, sizeof bytes);
    auto got = decodeTcpRecord(bytes);
    if (!c.line) {
      EXPECT_FALSE(got) << int(c.rec.family) << "/" << int(c.rec.state);
      continue;
    }
    auto want = decodeSocketLine(*c.line, c.family);
    ASSERT_TRUE(want) << *c.line;
    ASSERT_TRUE(got) << *c.line;
    EXPECT_EQ(got->Table, c.family == v4 ? SocketRecord::kTcpTable : SocketRecord::kTcp6Table) << *c.line;
    EXPECT_EQ(std::memcmp(&*got, &want->Record, kSocketKeyBytes), 0) << *c.line;
    EXPECT_EQ(got->Pid, 0) << *c.line;
    EXPECT_EQ(got->Inode, want->Inode.value_or(0)) << *c.line;
  }
}

TEST(DecodeOwnerRecord, KeepsPidDescriptorAndInode) {
  struct Case {
    vesk_owner_record rec;
    bool ok;
  };
  const Case cases[] = {
      {{4242, 7, 123456789012ULL}, true},
      {{0, 7, 1}, false},            // no pid in the reader's namespace
      {{-5, 7, 1}, false},           // not a pid
      {{1, 0x80000000U, 1}, false},  // no descriptor number /proc could list
  };
  for (const auto& c : cases) {
    std::uint8_t bytes[kOwnerRecordBytes];
    std::memcpy(bytes, &c.rec, sizeof bytes);
    auto got = decodeOwnerRecord(bytes);
    ASSERT_EQ(got.has_value(), c.ok) << c.rec.pid << "/" << c.rec.fd;
    if (!got) continue;
    EXPECT_EQ(got->first, c.rec.inode);
    EXPECT_EQ(got->second.Pid, c.rec.pid);
    EXPECT_EQ(got->second.Fd, static_cast<std::int32_t>(c.rec.fd));
  }
}

SocketRecord listed(std::uint8_t table, std::uint16_t port, std::uint64_t inode) {
  SocketRecord r;
  r.Local[0] = 127;
  r.Local[3] = 1;
  r.Dotted = SocketRecord::kLocalDotted | SocketRecord::kRemoteDotted;
  r.State = SocketRecord::kListen;
  r.LocalPort = port;
  r.Table = table;
  r.Inode = inode;
  return r;
}

// One pass over both families still gives the tables' answer: of two twins
// the tcp one is kept, wherever it came; records go out tcp first; the
// first holder seen is the owner, and a dropped twin's holder is no one's.
TEST(ReportedSocketList, KeepsTheTcpTwinAndTheFirstHolder) {
  const auto tcp = SocketRecord::kTcpTable;
  const auto tcp6 = SocketRecord::kTcp6Table;
  ReportedSocketList list;
  EXPECT_TRUE(list.add(listed(tcp6, 80, 1)));
  EXPECT_TRUE(list.add(listed(tcp6, 443, 5)));
  EXPECT_TRUE(list.add(listed(tcp, 22, 2)));
  EXPECT_TRUE(list.add(listed(tcp, 80, 3)));    // twin of the tcp6 one: replaces it
  EXPECT_FALSE(list.add(listed(tcp6, 22, 4)));  // twin of a tcp one: dropped
  EXPECT_FALSE(list.add(listed(tcp, 22, 6)));   // twin in the same table: the first stays
  list.beginOwners();
  for (auto [inode, pid] : {std::pair{3, 100}, {3, 200}, {2, 300}, {1, 400}, {4, 500}, {5, 600}}) {
    list.addOwner(static_cast<std::uint64_t>(inode), pid);
  }
  SocketRecords records = std::move(list).take();
  std::vector<std::pair<int, int>> got;  // port, owner
  records.forEach([&got](const SocketRecord& r) { got.emplace_back(r.LocalPort, r.Pid); });
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{22, 300}, {80, 100}, {443, 600}}));
  EXPECT_EQ(records.size(), 3U);
}

}  // namespace
}  // namespace vesk
