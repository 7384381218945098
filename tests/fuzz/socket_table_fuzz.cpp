// Socket tables (net/tcp, tcp6, udp, udp6) and their address fields: an
// address is accepted exactly when it is well formed, and its text reads
// back, through the C library, to the bytes the kernel printed; the shipping
// line decoder keeps exactly the reported lines of the full-entry oracle.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/socket_owners.hpp"
#include "host/socket_records.hpp"
#include "host/socket_table.hpp"
#include "support/socket_table_oracle.hpp"

namespace {

using vesk::AddressFamily;

// Gives the value of a hex digit in either case, or -1 for any other character; the reference
// decoder uses it for both the address words and the port.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reference result: only the first Length bytes (4 or 16) of Bytes are filled from the field,
// and Port never exceeds 0xFFFF.
struct Decoded {
  std::uint8_t Bytes[16];
  std::size_t Length;
  std::uint32_t Port;
};

// The field "HEX:PORT" judged by hand: words of 8 hex digits stored in host
// order, a port of any number of hex digits up to FFFF.
std::optional<Decoded> referenceDecode(std::string_view field, AddressFamily family) {
  // Exactly one colon; a second one anywhere rejects the field.
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view hex = field.substr(0, colon);
  const std::string_view port = field.substr(colon + 1);
  // Value-initialised so that Port starts at 0 and the unused twelve bytes of an IPv4 result stay
  // zero.
  Decoded e{};
  e.Length = family == AddressFamily::IPv4 ? 4 : 16;
  // The address must be exactly 8 or 32 hex digits, so "0100007F:0050" fits IPv4 and nothing
  // shorter or longer does; an empty port is rejected.
  if (hex.size() != e.Length * 2 || port.empty()) return std::nullopt;
  for (char c : port) {
    int d = hexValue(c);
    if (d < 0) return std::nullopt;
    e.Port = e.Port * 16 + static_cast<std::uint32_t>(d);
    // Checked after every digit, so a long run of hex digits cannot overflow; leading zeros pass,
    // so "00050" gives 0x50.
    if (e.Port > 0xFFFF) return std::nullopt;
  }
  // Each group of 8 digits is read as one 32-bit number and copied in host byte order; on a
  // little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
  for (std::size_t w = 0; w < e.Length / 4; ++w) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      int d = hexValue(hex[w * 8 + k]);
      if (d < 0) return std::nullopt;
      word = word << 4 | static_cast<std::uint32_t>(d);
    }
    std::memcpy(e.Bytes + w * 4, &word, 4);
  }
  return e;
}

// True when the first 12 bytes are ten zeros then ff ff, the IPv4-mapped prefix.
bool isMapped(const std::uint8_t* b) {
  static const std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, 12) == 0;
}

// RFC 5952 shape: one "::" at most, lower-case hex, no leading zeros.
void checkIPv6Text(const std::string& text) {
  const std::size_t gap = text.find("::");
  // Searching again from gap + 1 also catches ":::", whose second "::" overlaps the first.
  if (gap != std::string::npos && text.find("::", gap + 1) != std::string::npos) std::abort();
  std::size_t groupStart = 0;
  // Runs one step past the end so that the last group is closed and checked at i == text.size();
  // each colon closes the group before it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':') {
      const char c = text[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
      continue;
    }
    const std::size_t len = i - groupStart;
    // An empty group, as at either side of "::", has length 0 and passes; "0" alone is allowed,
    // while "00" or "0db8" aborts.
    if (len > 4 || (len > 1 && text[groupStart] == '0')) std::abort();
    groupStart = i + 1;
  }
}

void checkIPv6(const std::uint8_t (&bytes)[16], const std::string& text) {
  // A mapped address must come out as dotted IPv4 text that reads back to its last four bytes.
  if (isMapped(bytes)) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1 || std::memcmp(&v4, bytes + 12, 4) != 0) std::abort();
    return;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1 || std::memcmp(&v6, bytes, 16) != 0) std::abort();
  checkIPv6Text(text);
  // The C library writes RFC 5952 text too, but for the embedded IPv4 forms.
  char libc[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, bytes, libc, sizeof libc) == nullptr) std::abort();
  // Exact equality with the C library's text is required only when that text has no dot.
  if (std::strchr(libc, '.') == nullptr && text != libc) std::abort();
}

void checkField(std::string_view field, AddressFamily family) {
  const auto got = vesk::decodeSocketAddress(field, family);
  const auto want = referenceDecode(field, family);
  // The decoder and the reference must accept exactly the same fields.
  if (got.has_value() != want.has_value()) std::abort();
  if (!got) return;
  if (got->Port != want->Port) std::abort();
  if (family == AddressFamily::IPv4) {
    in_addr v4{};
    if (::inet_pton(AF_INET, got->IP.c_str(), &v4) != 1 || std::memcmp(&v4, want->Bytes, 4) != 0) std::abort();
  } else {
    checkIPv6(want->Bytes, got->IP);
  }
}

void checkInode(std::string_view text) {
  const auto got = vesk::parseInode(text);
  std::string_view digits = text;
  // Leading zeros are stripped but one digit is always kept, so "000" is compared as "0".
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Fits in 64 bits: fewer than 20 significant digits, or exactly 20 that are no greater than 2^64
  // - 1; comparing as strings is valid because the lengths are equal.
  const bool fits = plain && (digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615"));
  if (got.has_value() != fits) std::abort();
  // The parsed value printed back must equal the digits without their leading zeros.
  if (got && std::to_string(*got) != digits) std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

bool knownStatus(std::string_view s, vesk::SocketType type) {
  // Datagram entries must say "NONE"; stream entries must carry one of the TCP state names, or be
  // empty.
  if (type == vesk::SocketType::Datagram) return s == "NONE";
  for (std::string_view name : {"", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
                                "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING"}) {
    if (s == name) return true;
  }
  return false;
}

std::string recordAddress(const std::uint8_t (&bytes)[16], bool dotted) {
  char text[48];
  // The length returned by formatSocketAddress bounds the text taken from the 48-byte buffer.
  return std::string(text, vesk::formatSocketAddress(bytes, dotted, text));
}

// A line in a reported state decodes to the oracle's entry, any other to nothing.
void checkLine(std::string_view line, AddressFamily family) {
  const auto got = vesk::decodeSocketLine(line, family);
  const auto want = vesk::parseSocketLine(line, family, vesk::SocketType::Stream, {});
  // Only ESTABLISHED and LISTEN count as reported, so a line the oracle rejects, or one in any
  // other state, must decode to nothing.
  const bool reported = want && (want->Status == "ESTABLISHED" || want->Status == "LISTEN");
  if (got.has_value() != reported) std::abort();
  if (!got) return;
  const vesk::SocketRecord& r = got->Record;
  if (recordAddress(r.Local, r.Dotted & vesk::SocketRecord::kLocalDotted) != want->LocalIP ||
      recordAddress(r.Remote, r.Dotted & vesk::SocketRecord::kRemoteDotted) != want->RemoteIP ||
      r.LocalPort != want->LocalPort || r.RemotePort != want->RemotePort || vesk::socketStatus(r) != want->Status ||
      r.Pid != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The first 16 input bytes, taken as a raw IPv6 address, must format to text that passes the
  // same checks.
  if (size >= 16) {
    std::uint8_t bytes[16];
    std::memcpy(bytes, data, 16);
    checkIPv6(bytes, vesk::formatIPv6(bytes));
  }

  // Every blank-separated token is tried as an address field of both families, as an inode and as
  // a state name.
  for (std::size_t i = 0; i < input.size();) {
    if (isBlank(input[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < input.size() && !isBlank(input[j])) ++j;
    const std::string_view token = input.substr(i, j - i);
    checkField(token, AddressFamily::IPv4);
    checkField(token, AddressFamily::IPv6);
    checkInode(token);
    (void)vesk::tcpStateName(token);
    i = j;
  }

  // Using <= means an empty input, or one ending in a line feed, still yields a final empty line
  // to check.
  for (std::size_t pos = 0; pos <= input.size();) {
    const std::size_t eol = std::min(input.find('\n', pos), input.size());
    for (auto family : {AddressFamily::IPv4, AddressFamily::IPv6}) checkLine(input.substr(pos, eol - pos), family);
    pos = eol + 1;
  }

  vesk::SocketOwnerMap owners;
  // Inodes 0 and 12345 map to fixed pid and fd pairs, so any nonzero Pid in an entry must be one
  // of these two pairs.
  owners[0] = {1, 3};
  owners[12345] = {100, 4};
  const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
  for (auto family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
    for (auto type : {vesk::SocketType::Stream, vesk::SocketType::Datagram}) {
      const auto entries = vesk::parseSocketTable(input, family, type, owners);
      // The first line is the header; a last line without a line feed counts.
      if (entries.size() > lines) std::abort();
      for (const auto& e : entries) {
        if (e.Family != family || e.Type != type || !knownStatus(e.Status, type)) std::abort();
        if (family == AddressFamily::IPv4) {
          in_addr v4{};
          if (::inet_pton(AF_INET, e.LocalIP.c_str(), &v4) != 1) std::abort();
          if (::inet_pton(AF_INET, e.RemoteIP.c_str(), &v4) != 1) std::abort();
        } else {
          for (const std::string* ip : {&e.LocalIP, &e.RemoteIP}) {
            in6_addr v6{};
            in_addr v4{};
            // An IPv6 table may show a mapped address as dotted IPv4 text, so either form is
            // accepted.
            if (::inet_pton(AF_INET6, ip->c_str(), &v6) != 1 && ::inet_pton(AF_INET, ip->c_str(), &v4) != 1) {
              std::abort();
            }
          }
        }
        if (e.Pid != 0 && !(e.Pid == 1 && e.Fd == 3) && !(e.Pid == 100 && e.Fd == 4)) std::abort();
      }
    }
  }
  return 0;
}
