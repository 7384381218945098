// The version document is whatever the update server (or anyone between)
// sends. Decoding never throws; what it accepts survives a round trip
// through a second JSON library's writer; a first value that is not an
// object or null is refused; and the reader that stops taking the body at
// the end of that value decodes the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/version_info.hpp"

namespace {

bool sameFields(const vesk::VersionInfo& a, const vesk::VersionInfo& b) {
  return a.Version == b.Version && a.URLWindows == b.URLWindows && a.URLLinux == b.URLLinux;
}

vesk::Expected<vesk::VersionInfo> decodeNoThrow(std::string_view body) {
  try {
    return vesk::decodeVersionInfo(body);
  } catch (...) {
    std::abort();
  }
}

// JSON's own white space only; a byte-order mark is not white space.
char firstSignificant(std::string_view body) {
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto info = decodeNoThrow(body);

  const char first = firstSignificant(body);
  if (info && first != '{' && first != 'n' && !body.starts_with("\xEF\xBB\xBF")) std::abort();
  if (info) {
    nlohmann::json doc;
    try {
      doc = {{"version", info->Version}, {"url_windows", info->URLWindows}, {"url_linux", info->URLLinux}};
      const auto again = decodeNoThrow(doc.dump());
      if (!again || !sameFields(*again, *info)) std::abort();
    } catch (const nlohmann::json::exception&) {
      std::abort();  // a decoded field that is not valid UTF-8
    }
  }

  // The same body handed over in pieces of 1 to 7 bytes.
  vesk::VersionBodyReader reader;
  std::size_t pos = 0;
  for (std::size_t piece = 1; pos < size; piece = piece % 7 + 1) {
    const std::string_view chunk = body.substr(pos, piece);
    pos += chunk.size();
    if (!reader.feed(chunk)) break;
  }
  const auto read = reader.decode();
  if (read.ok() != info.ok() && !body.starts_with("\xEF\xBB\xBF")) std::abort();
  if (read && info && !sameFields(*read, *info)) std::abort();
  return 0;
}
