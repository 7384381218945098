// The version document is whatever the update server (or anyone between)
// sends. Decoding never throws; what it accepts survives a round trip
// through a second JSON library's writer; a first value that is not an
// object or null is refused; the reader that stops taking the body at the
// end of that value decodes the same; and against nlohmann's parser, which
// refuses only more (huge numbers, unpaired surrogate escapes, raw bytes
// that are not UTF-8, which we take as U+FFFD) and skips a byte-order mark,
// every body both accept decodes to the same fields, and every body nlohmann
// accepts is accepted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/version_info.hpp"
#include "common/utf8.hpp"

namespace {

using Json = nlohmann::json;

// The same document rules over nlohmann's events: the reference.
class ReferenceSax : public nlohmann::json_sax<Json> {
 public:
  vesk::VersionInfo Info;

  bool null() override { return value(nullptr, true); }
  bool boolean(bool) override { return value(nullptr, false); }
  bool number_integer(number_integer_t) override { return value(nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr, false); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr, false); }
  bool binary(binary_t&) override { return value(nullptr, false); }
  bool string(string_t& text) override { return value(&text, true); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ != 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    field_ = nullptr;
    const std::pair<const char*, std::string*> fields[] = {
        {"version", &Info.Version}, {"url_windows", &Info.URLWindows}, {"url_linux", &Info.URLLinux}};
    for (const auto& [name, target] : fields) {
      if (key == name || vesk::foldEqualsASCII(key, name)) field_ = target;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(std::string* text, bool stringOrNull) {
    if (depth_ == 0) return text == nullptr && stringOrNull;
    if (depth_ > 1 || field_ == nullptr) return true;
    std::string* target = field_;
    field_ = nullptr;
    if (!stringOrNull) return false;
    if (text != nullptr) *target = std::move(*text);
    return true;
  }
  bool open() {
    if (depth_ == 1 && field_ != nullptr) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string* field_ = nullptr;
};

std::optional<vesk::VersionInfo> referenceDecode(std::string_view body) {
  ReferenceSax sax;
  try {
    if (!Json::sax_parse(body.begin(), body.end(), &sax, Json::input_format_t::json, false)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(sax.Info);
}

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

  const bool bom = body.starts_with("\xEF\xBB\xBF");
  if (auto reference = referenceDecode(body)) {
    if (!info && !bom) std::abort();
    if (info && !sameFields(*info, *reference)) std::abort();
  }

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
