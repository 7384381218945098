#include "agent/version_info.hpp"

#include <exception>
#include <nlohmann/json.hpp>

namespace vesk {

namespace {

using Json = nlohmann::json;

// Decodes one UTF-8 sequence at `i` (valid: the JSON lexer checked it).
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Whether `key` equals the lower-case ASCII `name` under Unicode simple case
// folding. Besides A-Z only KELVIN SIGN (to k) and LONG S (to s) fold to an
// ASCII letter; U+0130 has no simple folding at all.
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char32_t cp = nextCodePoint(key, i);
    if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
    if (cp == U'\u212A') cp = U'k';
    if (cp == U'\u017F') cp = U's';
    if (cp != static_cast<char32_t>(static_cast<unsigned char>(want))) return false;
  }
  return i == key.size();
}

// Fills a VersionInfo from the events of the first JSON value, in order, so
// that the later of two duplicate keys wins.
class VersionSax : public nlohmann::json_sax<Json> {
 public:
  VersionInfo Info;

  bool null() override { return value(nullptr, true); }
  bool boolean(bool) override { return value(nullptr, false); }
  bool number_integer(number_integer_t) override { return value(nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr, false); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr, false); }
  bool binary(binary_t&) override { return value(nullptr, false); }
  bool string(string_t& text) override { return value(&text, true); }

  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the document must be an object
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    field_ = nullptr;
    struct Field {
      const char* Name;
      std::string* Target;
    } fields[] = {{"version", &Info.Version},
                  {"url_windows", &Info.URLWindows},
                  {"url_linux", &Info.URLLinux}};
    for (const auto& f : fields) {
      if (key == f.Name) field_ = f.Target;
    }
    if (field_ == nullptr) {
      for (const auto& f : fields) {
        if (foldEquals(key, f.Name)) field_ = f.Target;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value that is not an object or array: `text` for a string, else
  // `stringOrNull` tells null from numbers and booleans.
  bool value(std::string* text, bool stringOrNull) {
    if (depth_ == 0) return text == nullptr && stringOrNull;  // top level: only null
    if (depth_ > 1 || field_ == nullptr) return true;
    std::string* target = field_;
    field_ = nullptr;
    if (!stringOrNull) return false;
    if (text != nullptr) *target = std::move(*text);
    return true;
  }

  bool open() {
    if (depth_ == 1 && field_ != nullptr) return false;  // a known key's value must be a string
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

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Expected<VersionInfo> decodeVersionInfo(std::string_view body) {
  VersionSax sax;
  try {
    // Not strict: the parse ends with the first value, the rest is not looked at.
    if (!Json::sax_parse(body.begin(), body.end(), &sax, Json::input_format_t::json, false)) {
      return Error{"invalid version document"};
    }
  } catch (const std::exception& e) {
    return Error{std::string("invalid version document: ") + e.what()};
  }
  return std::move(sax.Info);
}

bool VersionBodyReader::feed(std::string_view piece) {
  for (char c : piece) {
    if (state_ == State::Done || overflow_) return false;
    if (text_.size() >= kMaxVersionBodyBytes) {
      overflow_ = true;
      return false;
    }
    text_.push_back(c);
    switch (state_) {
      case State::Leading:
        if (isJsonSpace(c)) break;
        if (c == '{') {
          state_ = State::Object;
          depth_ = 1;
        } else if (c == 'n') {
          state_ = State::Literal;
          depth_ = 3;  // the bytes of "null" still to come
        } else {
          state_ = State::Done;  // not an object or null: the decoding fails
        }
        break;
      case State::Literal:
        if (--depth_ == 0) state_ = State::Done;
        break;
      case State::Object:
        if (inString_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::Done;
        }
        break;
      case State::Done:
        break;
    }
  }
  return state_ != State::Done;
}

Expected<VersionInfo> VersionBodyReader::decode() const {
  if (overflow_) return Error{"version document larger than 1 MiB"};
  return decodeVersionInfo(text_);
}

}  // namespace vesk
