#include "agent/report.hpp"

#include <cmath>
#include <cstdio>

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

// Room for the keys, numbers and punctuation of each record besides its texts,
// so the document is normally built without growing its buffer.
std::size_t estimateSize(const Report& r) {
  std::size_t size = 160 + r.Hostname.size() + r.IP.size() + r.CPU.size() + r.Mem.size();
  if (r.Disk) {
    for (const auto& d : *r.Disk) size += 110 + d.Mount.size() + d.Device.size();
  }
  if (r.Connections) {
    for (const auto& c : *r.Connections) size += 110 + c.LocalIP.size() + c.RemoteIP.size() + c.Status.size();
  }
  if (r.Processes) {
    for (const auto& p : *r.Processes) size += 30 + p.Name.size();
  }
  return size + size / 16;
}

template <class T, class WriteOne>
void writeList(JsonWriter& w, const std::optional<std::vector<T>>& list, WriteOne writeOne) {
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& item : *list) writeOne(item);
  w.endArray();
}

}  // namespace

std::string encodeReport(const Report& report) {
  JsonWriter w(estimateSize(report));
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
  writeList(w, report.Connections, [&w](const Connection& c) {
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
  return w.take();
}

}  // namespace vesk
