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
  std::int32_t Pid = 0;     // first owner, 0 when none was seen

  static constexpr std::uint8_t kLocalDotted = 1;
  static constexpr std::uint8_t kRemoteDotted = 2;
  static constexpr std::uint8_t kEstablished = 0x01;
  static constexpr std::uint8_t kListen = 0x0A;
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

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Throws std::bad_alloc when no block can be mapped.
  void push_back(const SocketRecord& record);
  const SocketRecord& operator[](std::size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }

  template <class OnRecord>
  void forEach(OnRecord&& onRecord) const {
    for (std::size_t i = 0; i < size_; ++i) onRecord((*this)[i]);
  }

  // Visits every record in order, handing each block back once it is done;
  // empty afterwards.
  template <class OnRecord>
  void consume(OnRecord&& onRecord) {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t first = b * kPerBlock;
      const std::size_t end = first + kPerBlock < size_ ? first + kPerBlock : size_;
      for (std::size_t i = first; i < end; ++i) onRecord(blocks_[b][i - first]);
      unmap(blocks_[b]);
      blocks_[b] = nullptr;
    }
    blocks_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kBlockBytes = 256 * 1024;
  static constexpr std::size_t kPerBlock = kBlockBytes / sizeof(SocketRecord);
  static void unmap(SocketRecord* block);
  void release();

  std::vector<SocketRecord*> blocks_;
  std::size_t size_ = 0;
};

}  // namespace vesk
