/*
 * Tests the reading of /proc/net-style socket tables, from one address field up to whole trees.
 * Fields and lines are decoded first, then one table is parsed into SocketEntry rows with names
 * for states and owners. readSocketTables merges tcp, tcp6, udp and udp6 into one list and drops
 * twins. readReportedSockets is the compact read: it must give exactly the ESTABLISHED and LISTEN
 * rows of the full read, in the same order. Tree tests copy the fixture net directory into a
 * temporary root so each test can rewrite or remove tables freely.
 */
#include "host/socket_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/file_reader.hpp"
#include "support/socket_table_oracle.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// String-literal concatenation with the build-supplied fixture directory. The tree root under it
// holds a net directory of table files.
const std::string kFixtures = VESK_FIXTURES_DIR "/conns";

struct DecodeCase {
  const char* field;
  AddressFamily family;
  // An empty optional here means decodeSocketAddress must refuse the field. When it is set, IP and
  // port must match exactly.
  std::optional<std::string> ip;  // nullopt: the field is rejected
  std::uint16_t port;
};

// The address is read as host-order words, so "0100007F" gives 127.0.0.1. The port is plain hex,
// so "0035" gives 53. An IPv4-mapped IPv6 address prints in dotted form.
TEST(DecodeSocketAddress, ReadsHostOrderWordsAndWritesCanonicalText) {
  const auto v4 = AddressFamily::IPv4;
  const auto v6 = AddressFamily::IPv6;
  const DecodeCase cases[] = {
      {"0100007F:0035", v4, "127.0.0.1", 53},
      {"00000000:0000", v4, "0.0.0.0", 0},
      {"0f02000a:1f90", v4, "10.0.2.15", 8080},
      {"0100007F:FFFF", v4, "127.0.0.1", 65535},
      {"00000000000000000000000001000000:0035", v6, "::1", 53},
      {"B80D0120000000000000000001000000:1F90", v6, "2001:db8::1", 8080},
      {"00000000000000000000000000000000:0000", v6, "::", 0},
      {"0000000000000000FFFF00000100007F:0016", v6, "127.0.0.1", 22},
      // First 96 bits zero: not mapped, so hex groups (inet_ntop would say ::1.2.3.4).
      {"00000000000000000000000004030201:0001", v6, "::102:304", 1},
      // A lone zero group stays; of two equal runs the first is shortened, of
      // two unequal ones the longer.
      {"B80D0120010000000000000000000000:0001", v6, "2001:db8:0:1::", 1},
      {"B80D0120000000000000010001000000:0001", v6, "2001:db8::1:0:0:1", 1},
      {"B80D0120010000000000000001000000:0001", v6, "2001:db8:0:1::1", 1},
      {"00000120010000000000000001000000:0001", v6, "2001:0:0:1::1", 1},
      {"B80D0120010000000100010001000100:0001", v6, "2001:db8:0:1:1:1:1:1", 1},
      {"0100007F:10000", v4, std::nullopt, 0},    // port above 16 bits
      {"0100007F:", v4, std::nullopt, 0},         // no port
      {"0100007F:-1", v4, std::nullopt, 0},       // no sign
      {"100007F:0035", v4, std::nullopt, 0},      // odd digit count
      {"0100007F:0035:00", v4, std::nullopt, 0},  // two colons
      {"0100007F0035", v4, std::nullopt, 0},      // no colon
      {"0100007G:0035", v4, std::nullopt, 0},     // not hex
      {"000100007F:0035", v4, std::nullopt, 0},   // five bytes for IPv4
      {":0035", v4, std::nullopt, 0},
      {"0100007F:0035", v6, std::nullopt, 0},  // four bytes for IPv6
      {"00000000000000000000000001000000:0035", v4, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // The family sets the expected hex length. The same IPv4 field is refused as IPv6, and the
    // IPv6 field as IPv4.
    auto got = decodeSocketAddress(c.field, c.family);
    if (!c.ip) {
      EXPECT_FALSE(got) << c.field;
      continue;
    }
    ASSERT_TRUE(got) << c.field;
    EXPECT_EQ(got->IP, *c.ip) << c.field;
    EXPECT_EQ(got->Port, c.port) << c.field;
  }
}

struct LineCase {
  const char* line;
  AddressFamily family;
  // The text takes the form lineText produces. An empty optional means decodeSocketLine must
  // refuse the line.
  std::optional<std::string> want;  // "local port remote port status inode"; nullopt: no record
};

// Renders a decoded line in the form the cases expect. formatSocketAddress fills the 48-byte
// buffer and returns the length used. Each side's Dotted bit chooses the dotted form. A missing
// inode prints as "-", and " owned" is added only when Pid is set; no case expects it.
std::string lineText(const SocketLine& decoded) {
  const SocketRecord& r = decoded.Record;
  char local[48];
  char remote[48];
  return std::string(local, formatSocketAddress(r.Local, r.Dotted & SocketRecord::kLocalDotted, local)) + " " +
         std::to_string(r.LocalPort) + " " +
         std::string(remote, formatSocketAddress(r.Remote, r.Dotted & SocketRecord::kRemoteDotted, remote)) + " " +
         std::to_string(r.RemotePort) + " " + std::string(socketStatus(r)) + " " +
         (decoded.Inode ? std::to_string(*decoded.Inode) : "-") + (r.Pid != 0 ? " owned" : "");
}

// Leading spaces, tabs and a trailing carriage return are all accepted. An inode such as 12x45
// keeps the record but leaves its inode empty. A bad state, a short field, a missing tenth field
// or the wrong family refuses the line.
TEST(DecodeSocketLine, KeepsReportedStatesAsRecords) {
  const auto v4 = AddressFamily::IPv4;
  const auto v6 = AddressFamily::IPv6;
  const LineCase cases[] = {
      {"0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 12345 1", v4,
       "127.0.0.1 53 0.0.0.0 0 LISTEN 12345"},
      {"  1: 0F02000A:0016 0902000A:C93A 01 0:0 0:0 0 0 0 777", v4, "10.0.2.15 22 10.0.2.9 51514 ESTABLISHED 777"},
      {"1:\t0F02000A:0016\t0902000A:C93A\t01\t0:0\t0:0\t0\t0\t0\t5\r", v4, "10.0.2.15 22 10.0.2.9 51514 ESTABLISHED 5"},
      {"2: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 12x45", v4, "127.0.0.1 80 0.0.0.0 0 LISTEN -"},
      {"3: 0000000000000000FFFF00000100007F:0016 0000000000000000FFFF00000100007F:0017 01 0:0 0:0 0 0 0 9", v6,
       "127.0.0.1 22 127.0.0.1 23 ESTABLISHED 9"},
      {"4: B80D0120000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 1", v6,
       "2001:db8::1 8080 :: 0 LISTEN 1"},
      {"5: 0100007F:0050 00000000:0000 06 0:0 0:0 0 0 0 1", v4, std::nullopt},   // TIME_WAIT: never reported
      {"6: 0100007F:0050 00000000:0000 0a 0:0 0:0 0 0 0 1", v4, std::nullopt},   // lower case: not the kernel's
      {"7: 0100007F:0050 00000000:0000 0C 0:0 0:0 0 0 0 1", v4, std::nullopt},   // unknown state
      {"8: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0", v4, std::nullopt},     // nine fields
      {"9: 0100007F:10000 00000000:0000 0A 0:0 0:0 0 0 0 1", v4, std::nullopt},  // port above 16 bits
      {"10: 0100007F:0050 0000000:0000 01 0:0 0:0 0 0 0 1", v4, std::nullopt},   // short remote
      {"11: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 1", v6, std::nullopt},  // IPv4 field in tcp6
      {"", v4, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decodeSocketLine(c.line, c.family);
    if (!c.want) {
      EXPECT_FALSE(got) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(lineText(*got), *c.want) << c.line;
  }
}

// If the fixture can't be read, a non-fatal failure is recorded and empty text is returned, so the
// test goes on and fails on its contents.
std::string readFixture(const std::string& name) {
  auto text = readFile(kFixtures + "/net/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

struct Row {
  std::string ip;
  std::uint16_t port;
  std::string remote;
  std::uint16_t remotePort;
  std::string status;
  std::int32_t pid;
  // The defaulted comparison lets whole row vectors be compared with EXPECT_EQ.
  bool operator==(const Row&) const = default;
};

// Keeps only the fields the tests compare, with Status copied into a string.
std::vector<Row> rows(const std::vector<SocketEntry>& entries) {
  std::vector<Row> out;
  for (const auto& e : entries) {
    out.push_back({e.LocalIP, e.LocalPort, e.RemoteIP, e.RemotePort, std::string(e.Status), e.Pid});
  }
  return out;
}

// gtest calls this to print rows readably in failure messages.
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.ip << ":" << r.port << " " << r.remote << ":" << r.remotePort << " " << r.status << " " << r.pid;
}

TEST(ParseSocketTable, SkipsMalformedLinesAndNamesStatesAndOwners) {
  // Each owner maps an inode to a pid and a file descriptor.
  const SocketOwnerMap owners = {{12345, {100, 3}}, {22223, {300, 5}}, {33333, {200, 9}}};
  auto entries = parseSocketTable(readFixture("tcp"), AddressFamily::IPv4, SocketType::Stream, owners);
  // Unlike decodeSocketLine, this parse keeps TIME_WAIT lines and lines with an unknown state,
  // which get an empty status. Both 8080 listeners stay, and only the one whose inode is in the
  // map gets a pid. The line with inode 12x45 gets pid 0.
  EXPECT_EQ(rows(entries), (std::vector<Row>{Row{"127.0.0.1", 53, "0.0.0.0", 0, "LISTEN", 100},
                                             Row{"127.0.0.1", 8080, "0.0.0.0", 0, "LISTEN", 0},
                                             Row{"127.0.0.1", 8080, "0.0.0.0", 0, "LISTEN", 300},
                                             Row{"127.0.0.1", 8080, "127.0.0.1", 54321, "ESTABLISHED", 200},
                                             Row{"127.0.0.1", 80, "0.0.0.0", 0, "", 0},        // state 0C
                                             Row{"127.0.0.1", 23, "0.0.0.0", 0, "LISTEN", 0},  // inode 12x45
                                             Row{"10.0.2.15", 22, "10.0.2.9", 51514, "ESTABLISHED", 0},
                                             Row{"127.0.0.1", 54321, "127.0.0.1", 8080, "TIME_WAIT", 0}}));
  // The first row's descriptor, 3, comes from the owner entry for inode 12345.
  EXPECT_EQ(entries[0].Fd, 3);
}

TEST(ParseSocketTable, DatagramTablesSayNoneWhateverTheState) {
  auto entries = parseSocketTable(readFixture("udp"), AddressFamily::IPv4, SocketType::Datagram, {});
  // A datagram table gives NONE as the status for every line, whatever state code the line
  // carries.
  EXPECT_EQ(rows(entries), (std::vector<Row>{Row{"127.0.0.1", 53, "0.0.0.0", 0, "NONE", 0},
                                             Row{"127.0.0.1", 42435, "127.0.0.1", 53, "NONE", 0}}));
}

TEST(ParseSocketTable, HeaderAloneOrNothingGivesNoEntries) {
  // The text may be empty, a header alone, or a header followed by empty lines.
  for (const char* text : {"", "  sl  local_address rem_address", "header\n", "header\n\n\n"}) {
    EXPECT_TRUE(parseSocketTable(text, AddressFamily::IPv4, SocketType::Stream, {}).empty()) << text;
  }
}

TEST(TcpStateName, KnowsTheKernelsUpperCaseCodes) {
  // Only two upper-case hex digits the kernel uses are named. Lower case, unknown codes and other
  // lengths all give the empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"01", "ESTABLISHED"},
      {"06", "TIME_WAIT"},
      {"0A", "LISTEN"},
      {"0B", "CLOSING"},
      {"0a", ""},
      {"0C", ""},
      {"00", ""},
      {"1", ""},
      {"001", ""},
  };
  for (auto [code, name] : cases) EXPECT_EQ(tcpStateName(code), name) << code;
}

class SocketTablesTree : public ::testing::Test {
 protected:
  // Copies the fixture tables, so removing or rewriting them never touches the fixture directory.
  void SetUp() override { fs::copy(kFixtures + "/net", root_ + "/net"); }
  // Declared before root_, because members are built in the order they are declared and root_
  // reads tmp_.
  test::TempDir tmp_{"vesk-tables"};
  std::string root_ = tmp_.str();
};

TEST_F(SocketTablesTree, MergesTheFourTablesOnTheReportedKey) {
  // Inode 22223 belongs to the second 8080 listener in tcp. That twin is dropped, so pid 200 shows
  // nowhere and the kept listener carries pid 100.
  const SocketOwnerMap owners = {{22222, {100, 4}}, {22223, {200, 7}}, {66669, {400, 3}}};
  // The tables come out in the order tcp, tcp6, udp, udp6: seven, three, two and one rows here.
  auto entries = readSocketTables(root_, owners);
  ASSERT_TRUE(entries) << entries.error().Message;
  // Port sharing keeps the first listener; the IPv4-mapped tcp6 line is the
  // same socket text as the tcp one; "::" and 127.0.0.1 on 8080 both stay.
  EXPECT_EQ(
      rows(*entries),
      (std::vector<Row>{
          Row{"127.0.0.1", 53, "0.0.0.0", 0, "LISTEN", 0}, Row{"127.0.0.1", 8080, "0.0.0.0", 0, "LISTEN", 100},
          Row{"127.0.0.1", 8080, "127.0.0.1", 54321, "ESTABLISHED", 0}, Row{"127.0.0.1", 80, "0.0.0.0", 0, "", 0},
          Row{"127.0.0.1", 23, "0.0.0.0", 0, "LISTEN", 0}, Row{"10.0.2.15", 22, "10.0.2.9", 51514, "ESTABLISHED", 0},
          Row{"127.0.0.1", 54321, "127.0.0.1", 8080, "TIME_WAIT", 0}, Row{"::1", 53, "::", 0, "LISTEN", 0},
          Row{"2001:db8::1", 8080, "::", 0, "LISTEN", 0}, Row{"::", 8080, "::", 0, "LISTEN", 0},
          Row{"127.0.0.1", 53, "0.0.0.0", 0, "NONE", 0}, Row{"127.0.0.1", 42435, "127.0.0.1", 53, "NONE", 0},
          Row{"::", 546, "::", 0, "NONE", 0}}));
}

// Enough sockets that twins meet in a crowded dedup table: each port is
// listed twice (inodes 1N and 2N), and only the first line of each stays.
TEST_F(SocketTablesTree, ManyTwinsKeepTheFirstOfEach) {
  std::string tcp = "header\n";
  for (int pass = 1; pass <= 2; ++pass) {
    for (int port = 1; port <= 3000; ++port) {
      char line[160];
      // Each line's inode is the pass digit followed by the five-digit port, for example 100007 on
      // the first pass and 200007 on the second for port 7.
      std::snprintf(line, sizeof line, "%d: 0100007F:%04X 00000000:0000 0A 0:0 0:0 0 0 0 %d%05d\n", port, port, pass,
                    port);
      tcp += line;
    }
  }
  test::writeFile(root_ + "/net/tcp", tcp);
  fs::remove(root_ + "/net/tcp6");
  fs::remove(root_ + "/net/udp6");
  SocketOwnerMap owners;
  // Only the first-pass inodes get owners, with the pid equal to the port. A Pid that matches the
  // port therefore shows the first line was kept.
  for (int port = 1; port <= 3000; ++port) owners[static_cast<std::uint64_t>(100000 + port)] = {port, 3};
  auto entries = readSocketTables(root_, owners);
  ASSERT_TRUE(entries) << entries.error().Message;
  // The tcp6 and udp6 tables are removed, and udp's two fixture lines are still there.
  ASSERT_EQ(entries->size(), 3000u + 2u);  // and udp's two
  for (int port = 1; port <= 3000; ++port) {
    // Indexing by port - 1 also checks that the first lines keep their order.
    EXPECT_EQ((*entries)[static_cast<std::size_t>(port - 1)].LocalPort, port);
    EXPECT_EQ((*entries)[static_cast<std::size_t>(port - 1)].Pid, port);
  }
}

TEST_F(SocketTablesTree, MissingIPv6TablesOnlyDropTheirOwnLines) {
  fs::remove(root_ + "/net/tcp6");
  fs::remove(root_ + "/net/udp6");
  auto entries = readSocketTables(root_, {});
  ASSERT_TRUE(entries) << entries.error().Message;
  // The nine are tcp's seven rows and udp's two.
  EXPECT_EQ(entries->size(), 9u);
}

TEST_F(SocketTablesTree, AnUnreadableTableFailsTheWholeRead) {
  for (const char* table : {"tcp", "udp", "tcp6", "udp6"}) {
    SCOPED_TRACE(table);
    const std::string path = root_ + "/net/" + table;
    fs::rename(path, path + ".saved");
    // Each of the four tables in turn is replaced by a directory, and any one of them makes the
    // whole read fail. The file is put back before the next table is tried.
    fs::create_directory(path);  // exists, so not the missing-IPv6 case, but read fails
    EXPECT_FALSE(readSocketTables(root_, {}));
    fs::remove(path);
    fs::rename(path + ".saved", path);
  }
  // A missing tcp table is an error, unlike a missing tcp6 or udp6.
  fs::remove(root_ + "/net/tcp");
  EXPECT_FALSE(readSocketTables(root_, {}));
}

// What a report carries of a tree: the ESTABLISHED and LISTEN rows of the
// full read, in its order, owners included.
std::vector<Row> reportedRows(const std::vector<SocketEntry>& entries) {
  std::vector<Row> out;
  for (const Row& row : rows(entries)) {
    if (row.status == "ESTABLISHED" || row.status == "LISTEN") out.push_back(row);
  }
  return out;
}

// Renders each compact record in the same way lineText does, so records compare directly with the
// full read's rows.
std::vector<Row> recordRows(const SocketRecords& records) {
  std::vector<Row> out;
  records.forEach([&out](const SocketRecord& r) {
    char local[48];
    char remote[48];
    out.push_back({std::string(local, formatSocketAddress(r.Local, r.Dotted & SocketRecord::kLocalDotted, local)),
                   r.LocalPort,
                   std::string(remote, formatSocketAddress(r.Remote, r.Dotted & SocketRecord::kRemoteDotted, remote)),
                   r.RemotePort, std::string(socketStatus(r)), r.Pid});
  });
  return out;
}

// The compact read keeps exactly the reported part of the full one: on the
// fixtures, and on tables of hundreds of kilobytes whose lines straddle the
// pieces they are read in, with twins across tcp and tcp6 (IPv4-mapped),
// within a table (port sharing), a line longer than a piece and a last line
// without a line feed.
TEST_F(SocketTablesTree, ReportedSocketsAreTheReportedPartOfTheFullRead) {
  // Inode 300007 belongs to the long line added below, so its edge row expects pid 7.
  const SocketOwnerMap owners = {{22222, {100, 4}}, {22223, {200, 7}}, {66669, {400, 3}}, {300007, {7, 3}}};
  auto compare = [&](const char* what) -> std::size_t {
    SCOPED_TRACE(what);
    auto full = readSocketTables(root_, owners);
    auto reported = readReportedSockets(root_, owners);
    // Reports the error of whichever read failed, and returns 0 so the size checks fail too.
    if (!full || !reported) {
      ADD_FAILURE() << (full ? reported.error().Message : full.error().Message);
      return 0;
    }
    const auto got = recordRows(*reported);
    EXPECT_EQ(got, reportedRows(*full));
    // Both reads share the piecewise reader: the lines at its edges must be there.
    for (const Row& edge :
         {Row{"127.0.0.1", 22, "127.0.0.1", 23, "ESTABLISHED", 7}, Row{"::1", 53, "::", 0, "LISTEN", 0}}) {
      // The two edge lines exist only in the generated tables, and the fixtures give just 8 rows.
      if (reported->size() > 8) {
        EXPECT_EQ(std::count(got.begin(), got.end(), edge), 1) << edge.ip;
      }
    }
    return reported->size();
  };
  // The fixture tree's 13 full-read rows hold 8 ESTABLISHED or LISTEN rows.
  EXPECT_EQ(compare("fixtures"), 8u);

  // Only 01 and 0A are reported. TIME_WAIT and the two codes the decoder refuses are not.
  const char* states[] = {"01", "0A", "06", "0a", "0C"};
  std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::string tcp6 = tcp;
  for (int i = 0; i < 6000; ++i) {
    char line[400];
    const int port = 1000 + i % 300;  // keys repeat every 2100 lines: twins within the table
    std::snprintf(line, sizeof line,
                  "%5d: 0%d00007F:%04X 0100007F:%04X %s 00000000:00000000 00:00000000 00000000  0  0 %d 1 "
                  "0000000000000000 20 4 30 10 -1\n",
                  i, 1 + i % 3, port, 40000 + i % 7, states[i % 5], 300000 + i);
    tcp += line;
    // Every other line the IPv4-mapped twin of a tcp line, else a plain IPv6 one.
    std::snprintf(line, sizeof line,
                  "%5d: %s%02X00007F:%04X 0000000000000000FFFF00000100007F:%04X %s 00000000:00000000 "
                  "00:00000000 00000000  0  0 %d 1 0000000000000000 20 4 30 10 -1\n",
                  i, i % 2 ? "0000000000000000FFFF0000" : "B80D01200000000000000000", 1 + i % 3, port, 40000 + i % 7,
                  states[i % 5], 400000 + i);
    tcp6 += line;
  }
  // Padding of 70,000 spaces makes this one line longer than any piece it can be read in.
  tcp += "9999: 0100007F:0016" + std::string(70000, ' ') + "0100007F:0017 01 0:0 0:0 0 0 0 300007\n";
  // The last tcp6 line has no line feed, so the reader must still take the final, unended line.
  tcp6 += "9999: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 5";
  test::writeFile(root_ + "/net/tcp", tcp);
  test::writeFile(root_ + "/net/tcp6", tcp6);
  const std::size_t kept = compare("large tables");
  EXPECT_GT(kept, 1000u);
  // The expected count is about 1,262. That is 840 distinct reported tcp keys, plus 420 from the
  // even tcp6 lines (i mod 10 of 0 or 6 within each 2,100-line period), plus the two edge lines.
  EXPECT_LT(kept, 1500u);  // of 4,800 reported lines, the twins went
}

TEST_F(SocketTablesTree, ReportedSocketsFailLikeTheFullRead) {
  fs::remove(root_ + "/net/tcp6");
  fs::remove(root_ + "/net/udp6");
  auto reported = readReportedSockets(root_, {});
  ASSERT_TRUE(reported) << reported.error().Message;
  // Five rows, because udp's lines have the status NONE and are not reported: only tcp's five
  // ESTABLISHED or LISTEN rows are left.
  EXPECT_EQ(reported->size(), 5u);
  // Only tcp and udp are tried, since the IPv6 tables are already gone and their absence is
  // allowed.
  for (const char* table : {"tcp", "udp"}) {
    SCOPED_TRACE(table);
    const std::string path = root_ + "/net/" + table;
    fs::rename(path, path + ".saved");
    fs::create_directory(path);
    EXPECT_FALSE(readReportedSockets(root_, {}));
    fs::remove(path);
    fs::rename(path + ".saved", path);
  }
}

}  // namespace
}  // namespace vesk
