#pragma once
// The second route to the sockets and their owners: two BPF iterators built
// into the executable, one over every process's open files (sockets only)
// and one over the TCP sockets, read with read() like a file. They read what
// the /proc walk reads, without a proc inode or dentry per descriptor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/expected.hpp"
#include "common/unique_fd.hpp"
#include "host/socket_owners.hpp"
#include "host/socket_records.hpp"
#include "host/socket_table.hpp"

namespace vesk {

inline constexpr std::size_t kOwnerRecordBytes = 16;
inline constexpr std::size_t kTcpRecordBytes = 48;

// One record of the file iterator: the socket inode and its holder, or
// nullopt for a record no program of ours writes.
std::optional<std::pair<std::uint64_t, SocketOwner>> decodeOwnerRecord(const std::uint8_t* bytes);

// One record of the TCP iterator as a table line would give it, with its
// table and inode set; nullopt for a record no program of ours writes.
std::optional<SocketRecord> decodeTcpRecord(const std::uint8_t* bytes);

class SocketIterators {
 public:
  // Loads the programs and links them; the error's message is the reason in
  // a few words ("bpf refused by seccomp").
  static Expected<SocketIterators> load();

  // Creates each iterator and reads its first piece, so that what a read
  // needs is known without paying for a whole one.
  Expected<void> probe() const;

  // Every socket descriptor as (inode, owner): processes in ascending pid
  // order (the order the reader's /proc lists them), each one's
  // descriptors ascending, pids as the reader's pid namespace numbers them.
  Expected<void> forEachOwner(const OnSocketOwner& onOwner) const;

  // The reported TCP sockets of the reader's network namespace, not yet
  // with owners. A torn or unknown record fails the read.
  Expected<ReportedSocketList> readSockets() const;

 private:
  SocketIterators(UniqueFd owners, UniqueFd tcp) : owners_(std::move(owners)), tcp_(std::move(tcp)) {}

  UniqueFd owners_;
  UniqueFd tcp_;
};

}  // namespace vesk
