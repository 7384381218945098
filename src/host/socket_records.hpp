#pragma once
// Reported TCP sockets kept as compact binary records until the document is
// written: on a host with hundreds of thousands of sockets, texts per socket
// would cost several times the document itself.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk {

struct SocketRecord {
  // An address that reads as dotted decimal (IPv4, IPv4-mapped IPv6) holds its
  // 4 bytes first and zeros after, so that equal address texts are equal bytes.
  std::uint8_t Local[16] = {};
  std::uint8_t Remote[16] = {};
  std::uint16_t LocalPort = 0;
  std::uint16_t RemotePort = 0;
  std::uint8_t Dotted = 0;  // kLocalDotted | kRemoteDotted
  std::uint8_t State = 0;   // the kernel's state code: kEstablished or kListen
  // The table that lists the socket: all of tcp's go out before tcp6's.
  std::uint8_t Table = kTcpTable;
  std::int32_t Pid = 0;     // first owner, 0 when none was seen
  std::uint64_t Inode = 0;  // finds the owner; 0: none

  static constexpr std::uint8_t kLocalDotted = 1;
  static constexpr std::uint8_t kRemoteDotted = 2;
  static constexpr std::uint8_t kEstablished = 0x01;
  static constexpr std::uint8_t kListen = 0x0A;
  static constexpr std::uint8_t kTcpTable = 0;
  static constexpr std::uint8_t kTcp6Table = 1;
};

// The bytes that make a socket's reported key: everything before the owner.
constexpr std::size_t kSocketKeyBytes = 2 * 16 + 2 * 2 + 2;
static_assert(offsetof(SocketRecord, Pid) >= kSocketKeyBytes);

// "ESTABLISHED" or "LISTEN".
std::string_view socketStatus(const SocketRecord& record);

// The address text ("127.0.0.1", "2001:db8::1") written to `out`, which has
// room for 40 bytes; returns its length.
std::size_t formatSocketAddress(const std::uint8_t (&bytes)[16], bool dotted, char* out);

// Records in fixed blocks mapped straight from the kernel, so that each block
// handed back while the document is written leaves the resident set at once
// instead of staying in the allocator's free lists.
class SocketRecords {
 public:
  SocketRecords() = default;
  SocketRecords(SocketRecords&& other) noexcept;
  SocketRecords& operator=(SocketRecords&& other) noexcept;
  SocketRecords(const SocketRecords&) = delete;
  SocketRecords& operator=(const SocketRecords&) = delete;
  ~SocketRecords();

  // Records kept, in the order they go out: every tcp one, then every tcp6
  // one, each table's in the order they were added.
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Throws std::bad_alloc when no block can be mapped.
  void push_back(const SocketRecord& record);
  // Records as stored, dropped ones included: `stored()` of them.
  std::size_t stored() const { return size_; }
  SocketRecord& operator[](std::size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
  const SocketRecord& operator[](std::size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
  // Leaves out stored record `i` from then on.
  void drop(std::size_t i) {
    (*this)[i].State = 0;
    --live_;
  }

  // Where a walk in output order stands.
  struct Cursor {
    std::uint8_t Table = SocketRecord::kTcpTable;
    std::size_t At = 0;
  };
  // The next record in output order, or null at the end.
  const SocketRecord* next(Cursor& cursor) const {
    for (; cursor.Table <= SocketRecord::kTcp6Table; ++cursor.Table, cursor.At = 0) {
      while (cursor.At < size_) {
        const SocketRecord& r = (*this)[cursor.At++];
        if (r.State != 0 && r.Table == cursor.Table) return &r;
      }
    }
    return nullptr;
  }

  template <class OnRecord>
  void forEach(OnRecord&& onRecord) const {
    Cursor cursor;
    while (const SocketRecord* r = next(cursor)) onRecord(*r);
  }

  // Visits every record in output order, handing each block back once the
  // last pass is done with it; empty afterwards.
  template <class OnRecord>
  void consume(OnRecord&& onRecord) {
    Cursor cursor;
    while (const SocketRecord* r = next(cursor)) {
      onRecord(*r);
      // The tcp6 pass is the last to visit a block.
      if (cursor.Table == SocketRecord::kTcp6Table && cursor.At % kPerBlock == 0) {
        unmap(blocks_[cursor.At / kPerBlock - 1]);
        blocks_[cursor.At / kPerBlock - 1] = nullptr;
      }
    }
    release();
  }

 private:
  static constexpr std::size_t kBlockBytes = 256 * 1024;
  static constexpr std::size_t kPerBlock = kBlockBytes / sizeof(SocketRecord);
  static void unmap(SocketRecord* block);
  void release();

  std::vector<SocketRecord*> blocks_;
  std::size_t size_ = 0;
  std::size_t live_ = 0;
};

}  // namespace vesk
