/*
 * Loads two BPF iterator programs once, then on each pass creates a fresh iterator from a link and
 * reads it like a file as a stream of fixed-size records. forEachRecord carries a record split
 * across reads over to the next read, hands each whole record to a decoder, and fails the pass on
 * a record the decoder rejects or on bytes left at end of file. decodeOwnerRecord and
 * decodeTcpRecord turn the raw structs into owner pairs and table-style socket records.
 * forEachOwner and readSockets feed these to the caller's callback or to a ReportedSocketList.
 */
#include "host/socket_iterators.hpp"

#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_reader.hpp"
#include "host/bpf/socket_iterator_records.h"
#include "host/bpf/socket_iterators_load.h"
#include "host/capabilities.hpp"

namespace vesk {

// The readers step through the stream by these sizes, so the structs shared with the BPF programs
// must match them exactly; a mismatch stops the build instead of misaligning every record.
static_assert(sizeof(vesk_owner_record) == kOwnerRecordBytes);
static_assert(sizeof(vesk_tcp_record) == kTcpRecordBytes);

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// A multiple of both record sizes, so that a read ends on a record boundary
// as long as the kernel fills it.
constexpr std::size_t kReadBytes = 16 * 48 * 256;

// Each call yields a new iterator descriptor, so every pass starts the kernel's walk from the
// beginning while the link itself is reused.
Expected<UniqueFd> createIterator(int link) {
  bpf_attr attr{};
  attr.iter_create.link_fd = static_cast<std::uint32_t>(link);
  UniqueFd iter(static_cast<int>(::syscall(SYS_bpf, BPF_ITER_CREATE, &attr, sizeof attr)));
  if (!iter) return systemError("bpf", "iterator", errno);
  return iter;
}

// Reads one fresh pass of the iterator behind `link`, handing every whole
// record to onRecord; false from it means a record we cannot parse.
template <class OnRecord>
Expected<void> forEachRecord(int link, std::size_t recordBytes, OnRecord&& onRecord) {
  auto iter = createIterator(link);
  if (!iter) return iter.error();
  std::vector<std::uint8_t> buffer(kReadBytes);
  std::size_t held = 0;  // bytes of a record split across reads
  for (;;) {
    // Each read appends after the held bytes, so a record split between two reads is joined in
    // place; after the memmove, fewer than recordBytes bytes stay held, so the read always has
    // room.
    ssize_t n = ::read(iter->get(), buffer.data() + held, buffer.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", "iterator", errno);
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t at = 0;
    // Example with 48-byte records: if held is 100, records start at 0 and 48, at ends at 96, and
    // the last 4 bytes move to the front with held set to 4.
    for (; at + recordBytes <= held; at += recordBytes) {
      if (!onRecord(buffer.data() + at)) return Error{"iterator: record that does not parse", ErrorKind::Invalid, 0};
    }
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
  }
  // Bytes still held at end of file mean the last record was cut short.
  if (held != 0) return Error{"iterator: torn record at the end", ErrorKind::Invalid, 0};
  return {};
}

bool fileExists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// Why the kernel said EPERM although the capabilities are there.
std::string refusalReason() {
  std::string text;
  // The lockdown file marks the active mode in brackets, and only confidentiality mode is blamed;
  // the read stops at 256 bytes.
  if (readFileAt(AT_FDCWD, "/sys/kernel/security/lockdown", text, 256) &&
      text.find("[confidentiality]") != std::string::npos) {
    return "kernel lockdown";
  }
  // A Seccomp value of 2 in the status file means a seccomp filter is installed.
  if (readFileAt(AT_FDCWD, "/proc/self/status", text) && text.find("\nSeccomp:\t2") != std::string::npos) {
    return "bpf refused by seccomp";
  }
  return "bpf refused";
}

Error unavailable(std::string reason) { return Error{std::move(reason), ErrorKind::System, 0}; }

}  // namespace

std::optional<std::pair<std::uint64_t, SocketOwner>> decodeOwnerRecord(const std::uint8_t* bytes) {
  vesk_owner_record rec;
  std::memcpy(&rec, bytes, sizeof rec);
  // The fd must fit in the int32_t of SocketOwner and the pid must be positive; anything else
  // counts as a record the programs do not write.
  if (rec.pid <= 0 || rec.fd > 0x7fffffffU) return std::nullopt;
  return std::pair{std::uint64_t{rec.inode}, SocketOwner{rec.pid, static_cast<std::int32_t>(rec.fd)}};
}

std::optional<SocketRecord> decodeTcpRecord(const std::uint8_t* bytes) {
  vesk_tcp_record rec;
  std::memcpy(&rec, bytes, sizeof rec);
  SocketRecord r;
  // Only established and listening sockets are accepted. Any other state, or an unknown family,
  // returns nullopt, which fails the whole pass in forEachRecord.
  if (rec.state != SocketRecord::kEstablished && rec.state != SocketRecord::kListen) return std::nullopt;
  r.State = rec.state;
  r.LocalPort = rec.local_port;
  r.RemotePort = rec.remote_port;
  if (rec.family == VESK_RECORD_IPV4) {
    r.Table = SocketRecord::kTcpTable;
    std::memcpy(r.Local, rec.local, 4);
    std::memcpy(r.Remote, rec.remote, 4);
    r.Dotted = SocketRecord::kLocalDotted | SocketRecord::kRemoteDotted;
  } else if (rec.family == VESK_RECORD_IPV6) {
    r.Table = SocketRecord::kTcp6Table;
    // An IPv4-mapped address reads as dotted decimal, as in the tcp6 table.
    auto put = [&r](std::uint8_t(&to)[16], const std::uint8_t* from, std::uint8_t dottedBit) {
      if (std::memcmp(from, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memcpy(to, from + 12, 4);
        r.Dotted |= dottedBit;
      } else {
        std::memcpy(to, from, 16);
      }
    };
    put(r.Local, rec.local, SocketRecord::kLocalDotted);
    put(r.Remote, rec.remote, SocketRecord::kRemoteDotted);
  } else {
    return std::nullopt;
  }
  // Inode 0: a socket without a file, which no process holds.
  r.Inode = rec.inode;
  return r;
}

Expected<SocketIterators> SocketIterators::load() {
  // The kernel relocates the programs' field offsets from its own BTF.
  if (!fileExists("/sys/kernel/btf/vmlinux")) return unavailable("no kernel BTF");
  auto caps = readCapabilities();
  if (!caps) return unavailable("capabilities unreadable");
  // CAP_SYS_ADMIN alone is enough; without it, both CAP_BPF and CAP_PERFMON are needed.
  const bool capable = (caps->Effective & capabilityBit(kCapSysAdmin)) ||
                       ((caps->Effective & capabilityBit(kCapBpf)) && (caps->Effective & capabilityBit(kCapPerfmon)));
  if (!capable) return unavailable("no CAP_BPF and CAP_PERFMON");
  vesk_iterator_links links{-1, -1};
  // The loader reports the stage that failed through step, which goes into the error message
  // below.
  const char* step = "";
  if (int err = vesk_load_socket_iterators(&links, &step); err != 0) {
    if (err == -ENOSYS) return unavailable("no bpf system call");
    if (err == -EPERM || err == -EACCES) return unavailable(refusalReason());
    // An older kernel without the iterators or kernel-side relocation, or a
    // verifier that rejects the programs.
    return unavailable(std::string("kernel refused the programs (") + step + ": " + std::strerror(-err) + ")");
  }
  // On success both link descriptors pass into UniqueFd and are closed along with the
  // SocketIterators.
  return SocketIterators(UniqueFd(links.owners), UniqueFd(links.tcp));
}

Expected<void> SocketIterators::probe() const {
  // At 768 bytes, the buffer is a multiple of both record sizes. It gets one read per iterator,
  // the data is discarded, and only a failure counts.
  std::uint8_t piece[kTcpRecordBytes * kOwnerRecordBytes];
  for (int link : {owners_.get(), tcp_.get()}) {
    auto iter = createIterator(link);
    if (!iter) return iter.error();
    if (::read(iter->get(), piece, sizeof piece) < 0) return systemError("read", "iterator", errno);
  }
  return {};
}

Expected<void> SocketIterators::forEachOwner(const OnSocketOwner& onOwner) const {
  return forEachRecord(owners_.get(), kOwnerRecordBytes, [&onOwner](const std::uint8_t* bytes) {
    auto owner = decodeOwnerRecord(bytes);
    if (!owner) return false;
    onOwner(owner->first, owner->second);
    return true;
  });
}

Expected<ReportedSocketList> SocketIterators::readSockets() const {
  ReportedSocketList list;
  // Records are added in iteration order; the list reaches the caller only when the whole pass
  // succeeds.
  auto read = forEachRecord(tcp_.get(), kTcpRecordBytes, [&list](const std::uint8_t* bytes) {
    auto record = decodeTcpRecord(bytes);
    if (!record) return false;
    list.add(*record);
    return true;
  });
  if (!read) return read.error();
  return list;
}

}  // namespace vesk
