/*
 * Appends JSON text to the end of a caller's string and never clears it. appendJsonString scans
 * the input once and copies runs of plain ASCII and well-formed UTF-8 as whole slices. It writes
 * an escape in place of each byte or sequence that may not stand as is. appendJsonNumber asks
 * to_chars for the shortest scientific form, then lays those digits out again in plain or exponent
 * notation. The integer overloads use to_chars directly.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "common/utf8.hpp"

namespace vesk {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// True only for printable ASCII other than the quote, the backslash and the three HTML-sensitive
// characters. Every other byte below 0x80 goes to appendControlEscape.
bool copiedAsIs(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      break;
  }
  // Control characters, and "<", ">", "&" so the document is safe to embed in HTML.
  out.append("\\u00");
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0xF]);
}

template <class Int>
void appendInteger(std::string& out, Int value) {
  // 24 bytes hold any 64-bit value: at most 20 digits, or a sign and 19 digits.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t runStart = 0;  // bytes from here to `i` are copied unchanged
  std::size_t i = 0;
  // Called before every escape and once at the end, so the unchanged bytes keep their place
  // between the escapes.
  auto flush = [&] { out.append(text.substr(runStart, i - runStart)); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (copiedAsIs(c)) {  // U+007F included
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      appendControlEscape(out, c);
      runStart = ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
    // A zero length is taken as ill-formed input. Only the one byte is replaced and skipped, so
    // the scan resynchronises at the next byte.
    if (length == 0) {
      flush();
      out.append("\\ufffd");
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      runStart = i;
      continue;
    }
    // A well-formed sequence joins the pending run and is copied unchanged.
    i += length;
  }
  flush();
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double value) {
  // The report's numbers are finite by construction; null keeps the
  // document parseable should one ever not be.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Also catches -0.0, because it compares equal to 0, so "-0" is never written.
  if (value == 0) {
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits, as d.ddde±XX, laid out again below.
  char buf[32];
  // Without a precision, to_chars gives the shortest digits that read back to the same double,
  // e.g. 1234.5 gives "1.2345e+03".
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  // A shortest round-trip double has at most 17 significant digits, so 24 bytes hold them.
  char digits[24];
  std::size_t digitCount = 0;
  for (char c : mantissa) {
    if (c != '.') digits[digitCount++] = c;
  }
  const std::string_view exponentText = sci.substr(e + 1);
  int exponent = 0;
  // The exponent's sign character is skipped here and applied on the next line.
  std::from_chars(exponentText.data() + 1, exponentText.data() + exponentText.size(), exponent);
  if (exponentText.front() == '-') exponent = -exponent;

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  // Outside [1e-6, 1e21) the digits keep exponent form without padding: 5e-7 gives "5e-7", and
  // 1e21 gives "1e+21".
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.push_back(digits[0]);
    if (digitCount > 1) {
      out.push_back('.');
      out.append(digits + 1, digitCount - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    appendInteger(out, exponent < 0 ? -exponent : exponent);
    return;
  }
  // Plain notation: `point` digits stand before the decimal point.
  const int point = exponent + 1;
  const auto count = static_cast<int>(digitCount);
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, digitCount);
  } else if (point >= count) {
    out.append(digits, digitCount);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, digitCount - static_cast<std::size_t>(point));
  }
}

void appendJsonInteger(std::string& out, std::int64_t value) { appendInteger(out, value); }
void appendJsonInteger(std::string& out, std::uint64_t value) { appendInteger(out, value); }

}  // namespace vesk
