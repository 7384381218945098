#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vesk {

// The update server's version document.
struct VersionInfo {
  std::string Version;
  std::string URLWindows;
  std::string URLLinux;
};

// The most of a version answer's body that is read.
inline constexpr std::size_t kMaxVersionBodyBytes = 1 << 20;

// Decodes the first JSON value of `body`; what follows it is ignored. The
// value must be an object or null; "version", "url_windows" and "url_linux"
// are matched exactly or else by simple case folding, the later of two
// duplicates wins, and their values must be strings or null (null leaves the
// field as it was). A byte of a string, key or value, that is not part of
// well-formed UTF-8 becomes U+FFFD.
Expected<VersionInfo> decodeVersionInfo(std::string_view body);

// Takes a version answer's body piece by piece and stops taking it once the
// first JSON value is complete, or when kMaxVersionBodyBytes have come
// without completing it.
class VersionBodyReader {
 public:
  // False: read no more.
  bool feed(std::string_view piece);
  // The document, from what was taken.
  Expected<VersionInfo> decode() const;

 private:
  enum class State { Leading, Object, Literal, Done };
  std::string text_;
  State state_ = State::Leading;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool overflow_ = false;
};

}  // namespace vesk
