#include "agent/report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/json_writer.hpp"

namespace vesk {

std::string percentText(double value) {
  if (std::isnan(value)) return "NaN%";
  if (std::isinf(value)) return value > 0 ? "+Inf%" : "-Inf%";
  // glibc rounds the exact binary value, half to even, as the wire form needs.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.1f%%", value);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {

// A connection object's keys, quotes, braces and its comma; the longest
// ports, status and pid; the longest address texts.
constexpr std::size_t kConnectionKeysBytes = 79;
constexpr std::size_t kPortsStatusPidBytes = 5 + 5 + 11 + 11;
constexpr std::size_t addressBytes(bool dotted) { return dotted ? 15 : 39; }

// One connection object, as JsonWriter would write its record of texts: the
// address texts and the status need no escaping.
std::size_t writeConnection(const SocketRecord& r, char* out) {
  char* p = out;
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put(R"({"local_ip":")");
  p += formatSocketAddress(r.Local, r.Dotted & SocketRecord::kLocalDotted, p);
  put(R"(","local_port":)");
  p = std::to_chars(p, p + 5, r.LocalPort).ptr;
  put(R"(,"remote_ip":")");
  p += formatSocketAddress(r.Remote, r.Dotted & SocketRecord::kRemoteDotted, p);
  put(R"(","remote_port":)");
  p = std::to_chars(p, p + 5, r.RemotePort).ptr;
  put(R"(,"status":")");
  put(socketStatus(r));
  put(R"(","pid":)");
  p = std::to_chars(p, p + 11, r.Pid).ptr;
  *p++ = '}';
  return static_cast<std::size_t>(p - out);
}

// Room for the keys, numbers and punctuation of each record besides its texts,
// so the document is normally built without growing its buffer.
std::size_t estimateSize(const Report& r) {
  std::size_t size = 160 + r.Hostname.size() + r.IP.size() + r.CPU.size() + r.Mem.size();
  if (r.Disk) {
    for (const auto& d : *r.Disk) size += 110 + d.Mount.size() + d.Device.size();
  }
  if (r.Connections) {
    if (const auto* texts = std::get_if<std::vector<Connection>>(&*r.Connections)) {
      for (const auto& c : *texts) size += 110 + c.LocalIP.size() + c.RemoteIP.size() + c.Status.size();
    } else {
      // The longest each record can be: reserving is only address space, and
      // growing the buffer later would copy it whole.
      std::get<SocketRecords>(*r.Connections).forEach([&size](const SocketRecord& c) {
        size += kConnectionKeysBytes + kPortsStatusPidBytes + addressBytes(c.Dotted & SocketRecord::kLocalDotted) +
                addressBytes(c.Dotted & SocketRecord::kRemoteDotted);
      });
    }
  }
  if (r.Processes) {
    for (const auto& p : *r.Processes) size += 30 + p.Name.size();
  }
  return size + size / 16;
}

template <class T, class WriteOne>
void writeItems(JsonWriter& w, const std::vector<T>& list, WriteOne writeOne) {
  w.beginArray();
  for (const T& item : list) writeOne(item);
  w.endArray();
}

template <class T, class WriteOne>
void writeList(JsonWriter& w, const std::optional<std::vector<T>>& list, WriteOne writeOne) {
  if (!list) {
    w.null();
    return;
  }
  writeItems(w, *list, writeOne);
}

void writeHead(JsonWriter& w, const Report& report) {
  w.beginObject();
  w.key("hostname");
  w.string(report.Hostname);
  w.key("ip");
  w.string(report.IP);
  w.key("timestamp");
  w.number(report.Timestamp);
  w.key("cpu_usage");
  w.string(report.CPU);
  w.key("mem_usage");
  w.string(report.Mem);
  w.key("disk_usage");
  writeList(w, report.Disk, [&w](const DiskUsage& d) {
    w.beginObject();
    w.key("mount");
    w.string(d.Mount);
    w.key("device");
    w.string(d.Device);
    w.key("total");
    w.integer(std::uint64_t{d.Total});
    w.key("used");
    w.integer(std::uint64_t{d.Used});
    w.key("percent");
    w.number(d.Percent);
    w.endObject();
  });
  w.key("connections");
}

void writeConnectionTexts(JsonWriter& w, const std::vector<Connection>& list) {
  writeItems(w, list, [&w](const Connection& c) {
    w.beginObject();
    w.key("local_ip");
    w.string(c.LocalIP);
    w.key("local_port");
    w.integer(std::uint64_t{c.LocalPort});
    w.key("remote_ip");
    w.string(c.RemoteIP);
    w.key("remote_port");
    w.integer(std::uint64_t{c.RemotePort});
    w.key("status");
    w.string(c.Status);
    w.key("pid");
    w.integer(std::int64_t{c.Pid});
    w.endObject();
  });
}

// Everything after the connection list, the object's closing brace included.
void writeTail(JsonWriter& w, const Report& report) {
  w.key("processes");
  writeList(w, report.Processes, [&w](const Process& p) {
    w.beginObject();
    w.key("pid");
    w.integer(std::int64_t{p.Pid});
    w.key("name");
    w.string(p.Name);
    w.endObject();
  });
  w.endObject();
}

// `consumed`, when set, is the report's own record list, handed back as it
// is written.
std::string encode(const Report& report, SocketRecords* consumed) {
  JsonWriter w(estimateSize(report));
  writeHead(w, report);
  auto writeRecord = [&w](const SocketRecord& r) {
    char text[256];
    w.raw(std::string_view(text, writeConnection(r, text)));
  };
  if (!report.Connections) {
    w.null();
  } else if (consumed != nullptr) {
    w.beginArray();
    consumed->consume(writeRecord);
    w.endArray();
  } else if (const auto* records = std::get_if<SocketRecords>(&*report.Connections)) {
    w.beginArray();
    records->forEach(writeRecord);
    w.endArray();
  } else {
    writeConnectionTexts(w, std::get<std::vector<Connection>>(*report.Connections));
  }
  writeTail(w, report);
  return w.take();
}

}  // namespace

std::string encodeReport(const Report& report) { return encode(report, nullptr); }

std::string encodeReport(Report&& report) {
  SocketRecords* records = report.Connections ? std::get_if<SocketRecords>(&*report.Connections) : nullptr;
  return encode(report, records);
}

ReportBody::ReportBody(Report report) : report_(std::move(report)) {
  records_ = report_.Connections ? std::get_if<SocketRecords>(&*report_.Connections) : nullptr;
  if (records_ == nullptr) {
    head_ = encodeReport(report_);
    size_ = head_.size();
    return;
  }
  JsonWriter head;
  writeHead(head, report_);
  head_ = head.take();
  head_ += '[';
  // The tail as the writer writes it after a list: with the comma before
  // its first key.
  constexpr std::string_view kBefore = R"({"connections":null)";
  JsonWriter rest;
  rest.beginObject();
  rest.key("connections");
  rest.null();
  writeTail(rest, report_);
  // Built by push_back and append: GCC 12 warns falsely (-Wrestrict) when a
  // one-byte literal is copied into the string here.
  tail_.clear();
  tail_.push_back(']');
  tail_.append(rest.take(), kBefore.size());
  size_ = head_.size() + tail_.size();
  char text[256];
  records_->forEach([&](const SocketRecord& r) { size_ += writeConnection(r, text); });
  if (records_->size() > 1) size_ += records_->size() - 1;
}

void ReportBody::rewind() {
  headAt_ = 0;
  cursor_ = {};
  firstRecord_ = true;
  recordsDone_ = false;
  tailAt_ = 0;
  textSize_ = 0;
  textAt_ = 0;
}

std::size_t ReportBody::read(char* out, std::size_t room) {
  std::size_t n = 0;
  auto put = [&](const char* from, std::size_t available, std::size_t& at) {
    const std::size_t step = std::min(available - at, room - n);
    std::memcpy(out + n, from + at, step);
    at += step;
    n += step;
  };
  if (headAt_ < head_.size()) put(head_.data(), head_.size(), headAt_);
  if (records_ == nullptr) return n;
  while (n < room) {
    if (textAt_ < textSize_) {
      put(text_, textSize_, textAt_);
      continue;
    }
    const SocketRecord* next = recordsDone_ ? nullptr : records_->next(cursor_);
    if (next == nullptr) {
      recordsDone_ = true;
      break;
    }
    textSize_ = 0;
    if (!firstRecord_) text_[textSize_++] = ',';
    firstRecord_ = false;
    textSize_ += writeConnection(*next, text_ + textSize_);
    textAt_ = 0;
  }
  if (n < room && recordsDone_ && tailAt_ < tail_.size()) {
    put(tail_.data(), tail_.size(), tailAt_);
  }
  return n;
}

}  // namespace vesk
