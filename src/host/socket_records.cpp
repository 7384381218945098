/*
 * Formats a stored socket address as text and keeps records in anonymous mmap blocks of
 * kBlockBytes each. Record i lives in block i / kPerBlock at slot i % kPerBlock. push_back maps a
 * new block once every slot is used. release and the destructor unmap every block still held.
 */
#include "host/socket_records.hpp"

#include <sys/mman.h>

#include <charconv>
#include <new>
#include <utility>

namespace vesk {

namespace {

char* writeDotted(const std::uint8_t* bytes, char* out) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    // Each byte takes at most three digits, so the text is at most 15 bytes.
    out = std::to_chars(out, out + 3, bytes[i]).ptr;
  }
  return out;
}

// RFC 5952: lower-case groups without leading zeros, the first longest run of
// two or more zero groups written "::".
char* writeIPv6(const std::uint8_t (&bytes)[16], char* out) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int bestStart = -1;
  // Starting at 1 keeps a lone zero group out of "::", and the strict > keeps the first of equal
  // runs: 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1".
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  char* const start = out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *out++ = ':';
      *out++ = ':';
      i += bestLen - 1;
      continue;
    }
    // A separator goes before each group except the first written and the one right after "::".
    if (out != start && out[-1] != ':') *out++ = ':';
    out = std::to_chars(out, out + 4, groups[i], 16).ptr;
  }
  return out;
}

}  // namespace

std::string_view socketStatus(const SocketRecord& record) {
  return record.State == SocketRecord::kListen ? "LISTEN" : "ESTABLISHED";
}

std::size_t formatSocketAddress(const std::uint8_t (&bytes)[16], bool dotted, char* out) {
  return static_cast<std::size_t>((dotted ? writeDotted(bytes, out) : writeIPv6(bytes, out)) - out);
}

SocketRecords::SocketRecords(SocketRecords&& other) noexcept
    : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)), live_(std::exchange(other.live_, 0)) {
  // A moved-from vector need not be empty; clearing it keeps other's destructor from unmapping
  // blocks this object now holds.
  other.blocks_.clear();
}

SocketRecords& SocketRecords::operator=(SocketRecords&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    size_ = std::exchange(other.size_, 0);
    live_ = std::exchange(other.live_, 0);
  }
  return *this;
}

SocketRecords::~SocketRecords() { release(); }

void SocketRecords::push_back(const SocketRecord& record) {
  if (size_ == blocks_.size() * kPerBlock) {
    // Reserving first means a throwing vector growth cannot leave a freshly mapped block with no
    // owner.
    blocks_.reserve(blocks_.size() + 1);
    void* block = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    blocks_.push_back(static_cast<SocketRecord*>(block));
  }
  blocks_[size_ / kPerBlock][size_ % kPerBlock] = record;
  ++size_;
  ++live_;
}

void SocketRecords::unmap(SocketRecord* block) {
  // consume leaves null in place of blocks it has already handed back.
  if (block != nullptr) ::munmap(block, kBlockBytes);
}

void SocketRecords::release() {
  for (SocketRecord* block : blocks_) unmap(block);
  blocks_.clear();
  size_ = 0;
  live_ = 0;
}

}  // namespace vesk
