#pragma once
// Paths into the kernel's file systems, which HOST_PROC, HOST_SYS and HOST_DEV
// may move (a container with the host's trees mounted elsewhere). The
// variables are read on every call: tests and operators may change them.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vesk {

// Lexical normalisation of a slash-separated path: repeated separators
// collapse, "." goes, ".." removes the element before it (dropped right after
// a leading "/", kept at the front of a relative path), no trailing "/".
// Unlike std::filesystem::path::lexically_normal, "a/" becomes "a".
std::string cleanPath(std::string_view path);

// Value of the variable `name`, or `fallback` when it is unset or empty.
std::string envOr(const char* name, std::string_view fallback);

// The root joined with the parts (empty parts skipped) and normalised; the
// root itself, unchanged, when there are no parts.
std::string joinHostPath(std::string_view root, std::initializer_list<std::string_view> parts);

// ROOT unnormalised: HOST_PROC or "/proc".
std::string procRoot();

template <class... Parts>
std::string hostProcPath(const Parts&... parts) {
  return joinHostPath(procRoot(), {std::string_view(parts)...});
}
template <class... Parts>
std::string hostSysPath(const Parts&... parts) {
  return joinHostPath(envOr("HOST_SYS", "/sys"), {std::string_view(parts)...});
}
template <class... Parts>
std::string hostDevPath(const Parts&... parts) {
  return joinHostPath(envOr("HOST_DEV", "/dev"), {std::string_view(parts)...});
}

}  // namespace vesk
