/*
 * Reads /proc/self/mountinfo to list mount points and to tell which file system holds a path.
 * for_each_mount splits the table into lines, and parse_line picks the unescaped mount point and
 * the type from each line. The public functions either collect the mount points or keep the type
 * of the mount that spells out the most leading components of the path. The *_in functions take
 * the table as text, so they work without /proc.
 */
#include "platform/fs/mounts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace tavro::platform {
namespace {

// Mount points in mountinfo escape space, tab, newline and backslash as "\ooo".
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
      if (is_octal(field[i + 1]) && is_octal(field[i + 2]) && is_octal(field[i + 3])) {
        // Example: "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash not followed by three
        // octal digits is copied unchanged.
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                        (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t end = line.find(' ', pos);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > pos) fields.push_back(line.substr(pos, stop - pos));
    pos = stop;
  }
  return fields;
}

// One line of a mountinfo file, or none when it does not parse:
//   id parent major:minor root mount-point options [optional...] - type source super
struct MountLine {
  std::string mount_point;
  std::string_view type;
};

std::optional<MountLine> parse_line(std::string_view line) {
  const auto fields = split_fields(line);
  if (fields.size() < 7) return std::nullopt;
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  // A line with no "-", or with nothing after it, does not parse and is skipped.
  if (dash + 1 >= fields.size()) return std::nullopt;
  return MountLine{unescape(fields[4]), fields[dash + 1]};
}

// Calls `each` with every line of the table that parses, in order.
template <typename Each>
void for_each_mount(std::string_view mountinfo, Each each) {
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    const std::size_t end = mountinfo.find('\n', pos);
    const std::string_view line =
        mountinfo.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A last line without a newline is still read.
    pos = end == std::string_view::npos ? mountinfo.size() : end + 1;
    if (auto mount = parse_line(line)) each(*mount);
  }
}

// The whole table, read with the system's own calls so that a failure keeps its errno.
std::expected<std::string, std::error_code> read_mount_table() {
  const auto failed = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  std::string text;
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because close may change it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::error_code(error, std::system_category()));
    }
    if (n == 0) break;
    try {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      // Running out of memory while growing the text becomes not_enough_memory, an ENOMEM code
      // that is_shortage_error recognizes.
      return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
  }
  ::close(fd);
  return text;
}

// The number of leading components of `path` that `mount_point` spells out, or none
// when it does not lead `path`.
std::optional<std::size_t> covered_components(const std::filesystem::path& mount_point,
                                              const std::filesystem::path& path) {
  auto m = mount_point.begin();
  auto p = path.begin();
  std::size_t count = 0;
  for (; m != mount_point.end(); ++m) {
    // Components are compared whole, so /home covers /home/a but not /homework.
    if (m->empty()) continue;  // the empty last part of a trailing '/'
    if (p == path.end() || *m != *p) return std::nullopt;
    ++p;
    ++count;
  }
  return count;
}

}  // namespace

std::vector<std::filesystem::path> mount_points_in(std::string_view mountinfo) {
  std::vector<std::filesystem::path> points;
  for_each_mount(mountinfo, [&points](const MountLine& mount) {
    points.emplace_back(mount.mount_point);
  });
  return points;
}

std::expected<std::vector<std::filesystem::path>, std::error_code> mount_points() {
  const auto table = read_mount_table();
  if (!table) return std::unexpected(table.error());
  return mount_points_in(*table);
}

std::optional<std::string> file_system_type_in(std::string_view mountinfo,
                                               const std::filesystem::path& path) {
  // A relative path matches no mount and gives none.
  if (!path.is_absolute()) return std::nullopt;
  const std::filesystem::path target = path.lexically_normal();
  std::optional<std::string> best_type;
  std::size_t best_depth = 0;
  for_each_mount(mountinfo, [&](const MountLine& mount) {
    const auto depth = covered_components(mount.mount_point, target);
    // A deeper match replaces the best one, and so does a match at equal depth, so the later line
    // in the table wins among equals. Example: with mounts / and /home, the path /home/a/doc has
    // depths 1 and 2, so the type of /home is kept.
    if (!depth || (best_type && *depth < best_depth)) return;
    best_depth = *depth;
    best_type = std::string(mount.type);
  });
  return best_type;
}

bool is_network_file_system_type(std::string_view type) {
  static constexpr std::array<std::string_view, 9> NETWORK_TYPES = {
      "nfs", "nfs4", "cifs", "smb3", "9p", "ceph", "afs", "glusterfs", "davfs"};
  for (const auto known : NETWORK_TYPES) {
    if (type == known) return true;
  }
  // Any type with the "fuse." prefix counts as a network file system.
  return type.starts_with("fuse.");
}

std::expected<bool, std::error_code> is_on_network_mount(const std::filesystem::path& path) {
  const auto table = read_mount_table();
  if (!table) return std::unexpected(table.error());
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // A path that cannot be made absolute counts as not on a network mount rather than as an error;
  // only a failure to read the table is reported.
  if (ec) return false;
  const auto type = file_system_type_in(*table, absolute);
  return type && is_network_file_system_type(*type);
}

}  // namespace tavro::platform
