#include "agent/version_info.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/utf8.hpp"

namespace vesk {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first JSON value of a text, by the grammar of RFC 8259, read for the
// three members of the version document. Written here rather than taken from
// a JSON library: those refuse two things the grammar allows, a number too
// large for a double and an escaped surrogate without its pair.
class VersionDecoder {
 public:
  explicit VersionDecoder(std::string_view text) : text_(text) {}

  Expected<VersionInfo> decode() {
    VersionInfo info;
    skipSpace();
    if (literal("null")) return info;
    if (!take('{')) return invalid();
    skipSpace();
    if (take('}')) return info;
    for (;;) {
      skipSpace();
      std::string key;
      if (!readString(&key)) return invalid();
      skipSpace();
      if (!take(':')) return invalid();
      skipSpace();
      if (std::string* field = fieldFor(info, key)) {
        // A known key takes a string, or null for "leave it as it was".
        if (peek() == '"') {
          std::string value;
          if (!readString(&value)) return invalid();
          *field = std::move(value);
        } else if (!literal("null")) {
          return invalid();
        }
      } else if (!skipValue()) {
        return invalid();
      }
      skipSpace();
      if (take('}')) return info;
      if (!take(',')) return invalid();
    }
  }

 private:
  static Error invalid() { return Error{"invalid version document"}; }

  static std::string* fieldFor(VersionInfo& info, std::string_view key) {
    struct Field {
      std::string_view Name;
      std::string* Target;
    } fields[] = {{"version", &info.Version}, {"url_windows", &info.URLWindows}, {"url_linux", &info.URLLinux}};
    for (const auto& f : fields) {
      if (key == f.Name || foldEqualsASCII(key, f.Name)) return f.Target;
    }
    return nullptr;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool atEnd() const { return pos_ >= text_.size(); }

  bool take(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  void skipSpace() {
    while (!atEnd() && isJsonSpace(text_[pos_])) ++pos_;
  }

  std::optional<char32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text_[pos_ + k];
      int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<char32_t>(d);
    }
    pos_ += 4;
    return v;
  }

  // A string at the current position, decoded into `out`. Each raw byte that
  // is not part of well-formed UTF-8 becomes U+FFFD, as an escaped surrogate
  // without its pair does (an escape that follows one is read on its own): a
  // Latin-1 release note must not stop every update.
  bool readString(std::string* out) {
    if (!take('"')) return false;
    for (;;) {
      if (atEnd()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        const std::size_t n = utf8SequenceLength(text_.substr(pos_));
        if (n == 0) {
          appendUtf8(*out, U'\uFFFD');
          ++pos_;
        } else {
          out->append(text_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      ++pos_;
      if (atEnd()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return false;
          if (*cp >= 0xD800 && *cp <= 0xDBFF && text_.substr(pos_).starts_with("\\u")) {
            const std::size_t mark = pos_;
            pos_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              appendUtf8(*out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
              break;
            }
            pos_ = mark;
          }
          appendUtf8(*out, *cp >= 0xD800 && *cp <= 0xDFFF ? U'\uFFFD' : *cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // A number by the grammar; its value is never needed, so any magnitude is
  // one.
  bool number() {
    take('-');
    if (take('0')) {
      // no further integer digits after a leading zero
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++pos_;
    } else {
      return false;
    }
    if (take('.')) {
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    return true;
  }

  // Any value, checked and dropped. Nesting is kept on a stack of its own,
  // so depth costs memory, never the call stack.
  bool skipValue() {
    std::vector<char> open;  // the closing bracket of each container entered
    std::string scratch;
    for (;;) {
      skipSpace();
      // A value.
      const char c = peek();
      bool entered = false;
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        if (take(c == '{' ? '}' : ']')) {
          // empty: a complete value
        } else {
          open.push_back(c == '{' ? '}' : ']');
          entered = true;
        }
      } else if (c == '"') {
        scratch.clear();
        if (!readString(&scratch)) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      if (!entered) {
        // After a complete value: close what ends here, then expect the next
        // element or member.
        for (;;) {
          if (open.empty()) return true;
          skipSpace();
          if (take(open.back())) {
            open.pop_back();
            continue;
          }
          if (!take(',')) return false;
          break;
        }
      }
      if (open.back() == '}') {
        skipSpace();
        scratch.clear();
        if (!readString(&scratch)) return false;
        skipSpace();
        if (!take(':')) return false;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Expected<VersionInfo> decodeVersionInfo(std::string_view body) { return VersionDecoder(body).decode(); }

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
