/*
 * Builds an Error from an operation, an optional path and an errno's text.
 */
#include "common/expected.hpp"

#include <cstring>

namespace vesk {

Error systemError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op);
  // An empty path gives "op: reason" without a stray space.
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text.append(": ");
  text.append(std::strerror(errnum));
  return Error{std::move(text), op == "open" ? ErrorKind::Open : ErrorKind::System, errnum};
}

}  // namespace vesk
