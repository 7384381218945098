#include "host/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/file_reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "host/host_path.hpp"

namespace vesk {
namespace {

// The mount tables and "filesystems" are read as lines: a read error after a
// successful open only ends the lines early, so only the open counts as a
// failure.
Expected<std::string> readTableText(const std::string& path) {
  std::string text;
  if (auto r = readFileAt(AT_FDCWD, path.c_str(), text); !r) {
    if (r.error().Kind == ErrorKind::Open) return r.error();
  }
  return text;
}

// Cut after every line feed; a last line without one counts when not empty.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string_view> splitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) break;
    pieces.push_back(text.substr(pos, end - pos));
    pos = end + sep.size();
  }
  pieces.push_back(text.substr(pos));
  return pieces;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  forEachField<AsciiSpace>(text, [&](std::string_view field) { out.push_back(field); });
  return out;
}

bool keepMount(std::string_view device, std::string_view fsType, const std::vector<std::string>& fsTypes) {
  if (device == "none") return false;
  return std::any_of(fsTypes.begin(), fsTypes.end(), [&](const std::string& t) { return trim(t) == fsType; });
}

// Last element of a slash-separated path, trailing slashes ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path with each symbolic link along it resolved in turn, a ".." taken
// against what is resolved so far. Unlike realpath, a relative path (a
// relative HOST_DEV) stays relative. Fails where a name does not exist, a
// non-directory is passed through, or links nest too deep.
std::optional<std::string> resolveLinks(std::string path) {
  constexpr int kMaxLinks = 255;
  std::size_t rootLen = path.starts_with('/') ? 1 : 0;
  std::string dest = path.substr(0, rootLen);
  int links = 0;
  std::size_t end = rootLen;
  for (std::size_t start = rootLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    const std::string name = path.substr(start, end - start);
    if (name == ".") continue;
    // The last separator after the root, if any.
    auto lastSlash = [&]() -> std::optional<std::size_t> {
      std::size_t r = dest.rfind('/');
      if (r == std::string::npos || r < rootLen) return std::nullopt;
      return r;
    };
    if (name == "..") {
      auto r = lastSlash();
      if (!r || dest.substr(*r + 1) == "..") {
        if (dest.size() > rootLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(*r);
      }
      continue;
    }
    if (dest.size() > rootLen) dest += '/';
    dest += name;

    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return std::nullopt;
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < link.size()) {
        link.resize(static_cast<std::size_t>(n));
        break;
      }
      link.resize(link.size() * 2);  // the link grew since lstat
    }
    path.replace(0, end, link);
    if (link.starts_with('/')) {
      rootLen = 1;
      dest.assign(1, '/');
      end = 1;
    } else {
      auto r = lastSlash();
      dest.resize(r ? *r : rootLen);
      end = 0;
    }
  }
  return cleanPath(dest);
}

// Device-mapper names are links into the device directory; "/dev/root" is a
// kernel alias that only the sysfs link of its device number can name.
void rewriteDevice(MountEntry& entry) {
  constexpr std::string_view kMapper = "/dev/mapper/";
  if (std::string_view(entry.Device).starts_with(kMapper)) {
    if (auto resolved = resolveLinks(hostDevPath(std::string_view(entry.Device).substr(4)))) {
      entry.Device = std::move(*resolved);
    }
  }
  if (entry.Device == "/dev/root") {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(hostSysPath("/dev/block/", entry.DeviceNumber), ec);
    if (!ec) entry.Device = "/dev/" + std::string(baseName(target.native()));
  }
}

struct MountTable {
  std::string path;
  std::string text;
  bool mountinfo = true;
};

Expected<MountTable> readMountTable(const std::string& place) {
  std::string path = joinHostPath(place, {"mountinfo"});
  if (auto text = readTableText(path)) return MountTable{std::move(path), std::move(*text), true};
  path = joinHostPath(place, {"mounts"});
  auto text = readTableText(path);
  if (!text) return text.error();
  return MountTable{std::move(path), std::move(*text), false};
}

// The directory part of a path: "." when it has no separator.
std::string directoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

// Exactly `digits` hexadecimal digits at `pos`.
std::optional<std::uint32_t> hexDigits(std::string_view s, std::size_t pos, std::size_t digits) {
  if (s.size() - pos < digits) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    int d = hexValue(s[pos + k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// The body of a double-quoted string with Go's escapes (\a \b \f \n \r \t
// \v \\ \" \xHH \uHHHH \UHHHHHHHH and three octal digits) decoded; nullopt
// when an escape is malformed or an unescaped '"' appears. With
// `replaceIllFormed`, each byte of ill-formed UTF-8 becomes U+FFFD.
std::optional<std::string> unquoteBody(std::string_view s, bool replaceIllFormed) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      std::size_t n = replaceIllFormed ? utf8SequenceLength(s.substr(i)) : 1;
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x': {
        auto v = hexDigits(s, i, 2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        auto v = hexDigits(s, i, digits);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendUtf8(out, *v);
        i += digits;
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        if (s.size() - i < 2) return std::nullopt;
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = (v << 3) | static_cast<std::uint32_t>(d - '0');
        }
        if (v > 0xFF) return std::nullopt;
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string unescapeMountPoint(std::string_view field) {
  if (auto decoded = unquoteBody(field, true)) return std::move(*decoded);
  return std::string(field);
}

std::string mountPointPath(std::string_view field) {
  if (auto decoded = unquoteBody(field, false)) return std::move(*decoded);
  return std::string(field);
}

std::vector<std::string> parseFilesystemTypes(std::string_view text) {
  std::vector<std::string> types;
  for (std::string_view line : splitLines(text)) {
    if (line.starts_with("nodev")) {
      // zfs needs no block device of its own but holds real data.
      auto pieces = splitAll(line, "\t");
      if (pieces.size() == 2 && pieces[1] == "zfs") types.emplace_back("zfs");
      continue;
    }
    types.emplace_back(trim(line));
  }
  return types;
}

Expected<std::vector<std::string>> readFilesystemTypes() {
  auto text = readTableText(hostProcPath("filesystems"));
  if (!text) return text.error();
  return parseFilesystemTypes(*text);
}

Expected<std::vector<MountEntry>> parseMountInfo(std::string_view text, std::string_view path,
                                                 const std::vector<std::string>& fsTypes) {
  std::vector<MountEntry> entries;
  for (std::string_view line : splitLines(text)) {
    // The optional fields vary in number, so the lone hyphen is the only
    // reliable boundary before the filesystem type.
    auto pieces = splitAll(line, " - ");
    if (pieces.size() != 2) {
      std::string message = "found invalid mountinfo line in file ";
      message.append(path).append(": ").append(line).append(" ");
      return Error{std::move(message)};
    }
    auto head = fields(pieces[0]);
    auto tail = fields(pieces[1]);
    if (head.size() < 6 || tail.size() < 2) continue;
    if (!keepMount(tail[1], tail[0], fsTypes)) continue;
    entries.push_back(MountEntry{std::string(tail[1]), unescapeMountPoint(head[4]), std::string(tail[0]),
                                 std::string(head[2]), mountPointPath(head[4])});
  }
  return entries;
}

std::vector<MountEntry> parseMounts(std::string_view text, const std::vector<std::string>& fsTypes) {
  std::vector<MountEntry> entries;
  for (std::string_view line : splitLines(text)) {
    auto f = fields(line);
    if (f.size() < 4) continue;
    if (!keepMount(f[0], f[2], fsTypes)) continue;
    entries.push_back(MountEntry{std::string(f[0]), unescapeMountPoint(f[1]), std::string(f[2]), std::string(),
                                 mountPointPath(f[1])});
  }
  return entries;
}

Expected<std::vector<MountEntry>> listPartitions() {
  const std::string only = envOr("HOST_PROC_MOUNTINFO", "");
  auto table = readMountTable(only.empty() ? hostProcPath("1") : directoryOf(only));
  if (!table && only.empty()) table = readMountTable(hostProcPath("self"));
  if (!table) return table.error();

  auto fsTypes = readFilesystemTypes();
  if (!fsTypes) return fsTypes.error();

  if (!table->mountinfo) return parseMounts(table->text, *fsTypes);
  auto entries = parseMountInfo(table->text, table->path, *fsTypes);
  if (!entries) return entries.error();
  for (MountEntry& entry : *entries) rewriteDevice(entry);
  return entries;
}

}  // namespace vesk
