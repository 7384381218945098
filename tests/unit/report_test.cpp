#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "agent/report.hpp"

namespace vesk {
namespace {

Report exampleReport() {
  Report r;
  r.Hostname = "web-01";
  r.IP = "10.0.0.5";
  r.Timestamp = 1734183000;
  r.CPU = "3.2%";
  r.Mem = "41.7%";
  r.Disk = std::vector<DiskUsage>{{"/", "/dev/sda1", 52521566208ULL, 19696791552ULL, 39.5}};
  r.Connections = std::vector<Connection>{{"10.0.0.5", 22, "10.0.0.9", 51514, "ESTABLISHED", 912}};
  r.Processes = std::vector<Process>{{1, "systemd"}, {912, "sshd"}};
  return r;
}

TEST(ReportDocument, EncodesTheExampleByteForByte) {
  EXPECT_EQ(
      encodeReport(exampleReport()),
      R"({"hostname":"web-01","ip":"10.0.0.5","timestamp":1734183000,"cpu_usage":"3.2%","mem_usage":"41.7%",)"
      R"("disk_usage":[{"mount":"/","device":"/dev/sda1","total":52521566208,"used":19696791552,"percent":39.5}],)"
      R"("connections":[{"local_ip":"10.0.0.5","local_port":22,"remote_ip":"10.0.0.9","remote_port":51514,)"
      R"("status":"ESTABLISHED","pid":912}],"processes":[{"pid":1,"name":"systemd"},{"pid":912,"name":"sshd"}]})");
}

TEST(ReportDocument, AbsentListsAreNullAndEmptyListsAreBrackets) {
  Report absent;
  EXPECT_EQ(encodeReport(absent), R"({"hostname":"","ip":"","timestamp":0,"cpu_usage":"","mem_usage":"",)"
                                  R"("disk_usage":null,"connections":null,"processes":null})");
  Report empty;
  empty.Disk.emplace();
  empty.Connections.emplace();
  empty.Processes.emplace();
  EXPECT_EQ(encodeReport(empty), R"({"hostname":"","ip":"","timestamp":0,"cpu_usage":"","mem_usage":"",)"
                                 R"("disk_usage":[],"connections":[],"processes":[]})");
}

TEST(ReportDocument, EveryFieldTakesTheWireForm) {
  Report r;
  r.Hostname = "web\t01";
  r.IP = "127.0.0.1";
  r.Timestamp = 1734183000;
  r.CPU = percentText(12.25);
  r.Mem = percentText(std::nan(""));
  r.Disk = std::vector<DiskUsage>{{"/a&b", "/dev/x", 0, 18446744073709551615ULL, 50}, {"/mnt", "<dev>", 1, 0, 5e-7}};
  r.Connections = std::vector<Connection>{{"::1", 4294967295u, "", 0, "LISTEN", -1}};
  r.Processes = std::vector<Process>{{2147483647, "a<b"}, {-2147483647 - 1, "bad\xff name"}};
  EXPECT_EQ(
      encodeReport(r),
      R"({"hostname":"web\t01","ip":"127.0.0.1","timestamp":1734183000,"cpu_usage":"12.2%","mem_usage":"NaN%",)"
      R"("disk_usage":[{"mount":"/a\u0026b","device":"/dev/x","total":0,"used":18446744073709551615,"percent":50},)"
      R"({"mount":"/mnt","device":"\u003cdev\u003e","total":1,"used":0,"percent":5e-7}],)"
      R"("connections":[{"local_ip":"::1","local_port":4294967295,"remote_ip":"","remote_port":0,)"
      R"("status":"LISTEN","pid":-1}],)"
      R"("processes":[{"pid":2147483647,"name":"a\u003cb"},{"pid":-2147483648,"name":"bad\ufffd name"}]})");
}

SocketRecord record(std::initializer_list<std::uint8_t> local, std::uint16_t localPort,
                    std::initializer_list<std::uint8_t> remote, std::uint16_t remotePort, std::uint8_t state,
                    std::int32_t pid) {
  SocketRecord r;
  std::copy(local.begin(), local.end(), r.Local);
  std::copy(remote.begin(), remote.end(), r.Remote);
  r.LocalPort = localPort;
  r.RemotePort = remotePort;
  r.Dotted = static_cast<std::uint8_t>((local.size() == 4 ? SocketRecord::kLocalDotted : 0) |
                                       (remote.size() == 4 ? SocketRecord::kRemoteDotted : 0));
  r.State = state;
  r.Pid = pid;
  return r;
}

// Compact records are written exactly as their records of texts would be,
// whether the report is kept or handed over.
TEST(ReportDocument, SocketRecordsWriteLikeTheirTexts) {
  const SocketRecord records[] = {
      record({10, 0, 0, 5}, 22, {10, 0, 0, 9}, 51514, SocketRecord::kEstablished, 912),
      record({0, 0, 0, 0}, 65535, {0, 0, 0, 0}, 0, SocketRecord::kListen, 0),
      record({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53, {}, 0, SocketRecord::kListen, 2147483647),
      record({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}, 443, {127, 0, 0, 1}, 1,
             SocketRecord::kEstablished, -1),
  };
  Report texts = exampleReport();
  Report compact = exampleReport();
  std::vector<Connection> connections;
  SocketRecords list;
  for (const SocketRecord& r : records) {
    list.push_back(r);
    char local[48];
    char remote[48];
    connections.push_back(
        {std::string(local, formatSocketAddress(r.Local, r.Dotted & SocketRecord::kLocalDotted, local)), r.LocalPort,
         std::string(remote, formatSocketAddress(r.Remote, r.Dotted & SocketRecord::kRemoteDotted, remote)),
         r.RemotePort, std::string(socketStatus(r)), r.Pid});
  }
  EXPECT_EQ(connections[2].LocalIP, "::1");
  EXPECT_EQ(connections[2].RemoteIP, "::");
  EXPECT_EQ(connections[3].LocalIP, "2001:db8:0:1::abcd");
  texts.Connections = std::move(connections);
  compact.Connections = std::move(list);
  const std::string want = encodeReport(texts);
  EXPECT_EQ(encodeReport(static_cast<const Report&>(compact)), want);
  EXPECT_EQ(encodeReport(std::move(compact)), want);

  Report none = exampleReport();
  none.Connections = SocketRecords{};
  EXPECT_NE(encodeReport(std::move(none)).find(R"("connections":[],)"), std::string::npos);
}

std::string drain(ReportBody& body, std::size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (int guard = 0; guard < 1000000; ++guard) {
    const std::size_t n = body.read(buffer.data(), piece);
    if (n == 0) break;
    out.append(buffer, 0, n);
  }
  return out;
}

// The streamed body is the document byte for byte, its announced size is
// its length, and a rewind sends it again, whatever the piece size libcurl
// asks for (one byte splits every record and the head and tail).
TEST(ReportBodyStream, SendsTheDocumentExactlyInAnyPieces) {
  SocketRecords three;
  three.push_back(record({10, 0, 0, 5}, 22, {10, 0, 0, 9}, 51514, SocketRecord::kEstablished, 912));
  three.push_back(record({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53, {}, 0, SocketRecord::kListen, 0));
  three.push_back(record({127, 0, 0, 1}, 8080, {127, 0, 0, 1}, 40000, SocketRecord::kEstablished, -1));
  Report withRecords = exampleReport();
  withRecords.Connections = std::move(three);
  Report emptyRecords = exampleReport();
  emptyRecords.Connections = SocketRecords{};
  emptyRecords.Processes.reset();
  Report absent = exampleReport();
  absent.Connections.reset();
  const Report* cases[] = {&withRecords, &emptyRecords, &absent};
  for (const Report* report : cases) {
    const std::string want = encodeReport(*report);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      Report copy;
      copy.Hostname = report->Hostname;
      copy.IP = report->IP;
      copy.Timestamp = report->Timestamp;
      copy.CPU = report->CPU;
      copy.Mem = report->Mem;
      copy.Disk = report->Disk;
      copy.Processes = report->Processes;
      if (report->Connections) {
        SocketRecords records;
        std::get<SocketRecords>(*report->Connections).forEach([&](const SocketRecord& r) { records.push_back(r); });
        copy.Connections = std::move(records);
      }
      ReportBody body(std::move(copy));
      EXPECT_EQ(body.size(), want.size()) << want;
      EXPECT_EQ(drain(body, piece), want) << "piece " << piece;
      body.rewind();
      EXPECT_EQ(drain(body, piece), want) << "rewound, piece " << piece;
    }
  }
}

}  // namespace
}  // namespace vesk
