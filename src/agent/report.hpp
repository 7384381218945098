#pragma once
// The report document: its records and its exact wire form.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/socket_records.hpp"

namespace vesk {

struct DiskUsage {
  std::string Mount;
  std::string Device;
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  double Percent = 0;
};

struct Connection {
  std::string LocalIP;
  std::uint32_t LocalPort = 0;
  std::string RemoteIP;
  std::uint32_t RemotePort = 0;
  std::string Status;
  std::int32_t Pid = 0;
};

struct Process {
  std::int32_t Pid = 0;
  std::string Name;
};

// The connection list as records of texts, or as the collector's compact
// records, which become text only as the document is written.
using ConnectionList = std::variant<std::vector<Connection>, SocketRecords>;

// Lists are absent (nullopt, sent as null), empty (sent as []) or filled.
struct Report {
  std::string Hostname;
  std::string IP;
  double Timestamp = 0;
  std::string CPU;
  std::string Mem;
  std::optional<std::vector<DiskUsage>> Disk;
  std::optional<ConnectionList> Connections;
  std::optional<std::vector<Process>> Processes;
};

// The document in one piece, compact, keys in field order.
std::string encodeReport(const Report& report);
// The same, handing back the compact connection records as they are written,
// so that a busy host's records and document are never held whole together.
std::string encodeReport(Report&& report);

// The document of encodeReport, written while it is sent: its length is
// known first, and its bytes come in pieces, each connection written from
// its compact record only when its turn comes, so that a busy host's
// document is never held whole. The records stay until the body is gone,
// since a redirect sends it again from the start.
class ReportBody {
 public:
  explicit ReportBody(Report report);
  // It points into its own report: a copy or a move would read the old one.
  ReportBody(const ReportBody&) = delete;
  ReportBody& operator=(const ReportBody&) = delete;

  std::uint64_t size() const { return size_; }
  // Back to the first byte.
  void rewind();
  // Up to `room` next bytes into `out`; 0 once all are out.
  std::size_t read(char* out, std::size_t room);

 private:
  Report report_;
  const SocketRecords* records_ = nullptr;  // null: all in head_
  std::string head_;                        // through "connections":[ (or the whole document)
  std::string tail_;                        // from the array's ] on
  std::uint64_t size_ = 0;
  // Where read() stands: in head_, records, tail_, and within one record's text.
  std::size_t headAt_ = 0;
  SocketRecords::Cursor cursor_;
  bool firstRecord_ = true;
  bool recordsDone_ = false;
  std::size_t tailAt_ = 0;
  char text_[256] = {};
  std::size_t textSize_ = 0;
  std::size_t textAt_ = 0;
};

// "%.1f%%", with "NaN%", "+Inf%" and "-Inf%" for the non-finite values.
std::string percentText(double value);

}  // namespace vesk
