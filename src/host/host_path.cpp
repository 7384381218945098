/*
 * Builds paths into the kernel's trees: envOr picks a root from an environment variable,
 * joinHostPath appends the non-empty parts with slashes, and cleanPath then normalises the result
 * by text alone, without touching the filesystem.
 */
#include "host/host_path.hpp"

#include <cstdlib>
#include <vector>

namespace vesk {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the previous real element; with none left it is dropped when rooted
      // ("/../a" gives "/a") and kept when relative ("../../a" stays).
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i != 0) result.push_back('/');
    result.append(out[i]);
  }
  // An empty relative result, as from "a/..", becomes ".".
  if (result.empty()) result.push_back('.');
  return result;
}

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::string joinHostPath(std::string_view root, std::initializer_list<std::string_view> parts) {
  // Only an empty list skips cleanPath; a list holding only empty parts still normalises the root.
  if (parts.size() == 0) return std::string(root);
  std::string joined;
  if (!root.empty()) joined.append(root);
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return cleanPath(joined);
}

std::string procRoot() { return envOr("HOST_PROC", "/proc"); }

}  // namespace vesk
