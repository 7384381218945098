// Mount tables carry mount points that unprivileged users choose (a FUSE or
// user-namespace mount). The tables must parse without harm, every mount
// point must be the decoding of a field that was there, and the decoding
// must agree with a second, independent decoder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/mounts.hpp"
#include "utf8_reference.hpp"

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = text.find_first_not_of(kWhiteSpace);
  while (pos != std::string_view::npos) {
    std::size_t end = std::min(text.find_first_of(kWhiteSpace, pos), text.size());
    out.push_back(text.substr(pos, end - pos));
    pos = text.find_first_not_of(kWhiteSpace, end);
  }
  return out;
}

int digitValue(char c, int base) {
  int v = 99;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// The body of a C-style double-quoted literal. `rawHighByte` tells whether
// an escape gave a single byte of 0x80 or above, which may leave the text
// ill-formed on purpose (the escape names that byte).
std::optional<std::string> referenceDecode(std::string_view s, bool& rawHighByte) {
  static const std::string_view kSimple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
  std::string out;
  rawHighByte = false;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') return std::nullopt;
    if (s[i] != '\\') {
      char32_t cp = 0;
      std::size_t n = vesk::fuzz::decodeUtf8At(s, i, cp);
      out.append(n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, n));
      i += n == 0 ? 1 : n;
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    const char e = s[i++];
    bool simple = false;
    for (std::size_t k = 0; k + 1 < kSimple.size(); k += 2) {
      if (kSimple[k] == e) {
        out.push_back(kSimple[k + 1]);
        simple = true;
        break;
      }
    }
    if (simple) continue;
    int base = 0;
    std::size_t digits = 0;
    std::uint32_t value = 0;
    if (e >= '0' && e <= '7') {
      base = 8, digits = 2, value = static_cast<std::uint32_t>(e - '0');
    } else if (e == 'x') {
      base = 16, digits = 2;
    } else if (e == 'u') {
      base = 16, digits = 4;
    } else if (e == 'U') {
      base = 16, digits = 8;
    } else {
      return std::nullopt;
    }
    if (s.size() - i < digits) return std::nullopt;
    for (std::size_t k = 0; k < digits; ++k) {
      int d = digitValue(s[i + k], base);
      if (d < 0) return std::nullopt;
      value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (e == 'u' || e == 'U') {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      // Encode by hand, a different road from the decoder under test.
      if (value < 0x80) {
        out.push_back(static_cast<char>(value));
      } else {
        unsigned char buf[4];
        int n = value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
        for (int k = n - 1; k > 0; --k) {
          buf[k] = static_cast<unsigned char>(0x80 | (value & 0x3F));
          value >>= 6;
        }
        buf[0] = static_cast<unsigned char>((0xF00u >> n) | value);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      }
    } else {
      if (value > 0xFF) return std::nullopt;
      if (value >= 0x80) rawHighByte = true;
      out.push_back(static_cast<char>(value));
    }
  }
  return out;
}

std::string checkUnescape(std::string_view field) {
  std::string got = vesk::unescapeMountPoint(field);
  bool rawHighByte = false;
  const auto want = referenceDecode(field, rawHighByte);
  if (!want) {
    if (got != field) std::abort();  // a field that does not decode is kept as it is
    return got;
  }
  if (got != *want) std::abort();
  if (!rawHighByte && !vesk::fuzz::isValidUtf8(got)) std::abort();
  if (field.find('\\') == std::string_view::npos && field.find('"') == std::string_view::npos &&
      vesk::fuzz::isValidUtf8(field) && got != field) {
    std::abort();
  }
  return got;
}

void checkEntries(const std::vector<vesk::MountEntry>& entries, const std::unordered_set<std::string_view>& fields,
                  const std::unordered_set<std::string>& decodedFields, std::size_t lines, bool mountinfo) {
  if (entries.size() > lines) std::abort();
  for (const auto& e : entries) {
    if (!decodedFields.count(e.MountPoint)) std::abort();
    if (e.Device == "none" || !fields.count(e.Device) || !fields.count(e.FsType)) std::abort();
    if (mountinfo ? !fields.count(e.DeviceNumber) : !e.DeviceNumber.empty()) std::abort();
  }
}

std::size_t lineCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    std::size_t end = text.find('\n', pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
  }
  return n;
}

// Whether every line holds " - " exactly once (occurrences taken left to
// right without overlap).
bool everyLineSplitsInTwo(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    std::size_t count = 0;
    for (std::size_t at = line.find(" - "); at != std::string_view::npos; at = line.find(" - ", at + 3)) ++count;
    if (count != 1) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)checkUnescape(input);

  const auto fields = fieldsOf(input);
  const std::unordered_set<std::string_view> fieldSet(fields.begin(), fields.end());
  std::unordered_set<std::string> decodedFields;
  for (std::string_view f : fieldSet) decodedFields.insert(checkUnescape(f));

  // Types from the text read as a "filesystems" file, plus every field, so
  // that the filter lets lines through.
  std::vector<std::string> types = vesk::parseFilesystemTypes(input);
  for (const auto& t : types) {
    // One line each, white space trimmed.
    if (t.find('\n') != std::string::npos) std::abort();
    if (!t.empty() && (kWhiteSpace.find(t.front()) != std::string_view::npos ||
                       kWhiteSpace.find(t.back()) != std::string_view::npos)) {
      std::abort();
    }
  }
  for (std::size_t i = 0; i < fields.size() && i < 64; ++i) types.emplace_back(fields[i]);

  const std::size_t lines = lineCount(input);
  auto info = vesk::parseMountInfo(input, "mountinfo", types);
  if (info.ok() != everyLineSplitsInTwo(input)) std::abort();
  if (info) {
    checkEntries(*info, fieldSet, decodedFields, lines, true);
  } else if (!info.error().Message.starts_with("found invalid mountinfo line in file mountinfo: ")) {
    std::abort();
  }
  checkEntries(vesk::parseMounts(input, types), fieldSet, decodedFields, lines, false);
  return 0;
}
