#include "foundation/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/crypto.hpp"
#include "platform/durable_file.hpp"

namespace tarvexo {
namespace fs = std::filesystem;
namespace {

bool is_link(const fs::path& path) {
  struct stat info {};
  return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool walk_has_link(const fs::path& path) {
  fs::path current = path;
  while (true) {
    if (is_link(current)) return true;
    fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return false;
    current = parent;
  }
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string errno_text(int error_number) { return std::strerror(error_number); }

bool path_has_symlink_component(const fs::path& path, std::span<const platform::RootLink> root_links,
                                const fs::path& root) {
  return walk_has_link(platform::resolve_os_root_links(path, root_links, root));
}

bool path_has_symlink_component(const fs::path& path) {
  return walk_has_link(platform::resolve_os_root_links(path));
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                               AtomicWriteOptions options) {
  const fs::path dir = path.parent_path();
  const bool follow_dirs = options.follow_directory_links;
  if (!follow_dirs && path_has_symlink_component(dir)) return fail(std::string(kLinkRefused));
  if (options.create_directories && !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  const std::string stem =
      options.temp_stem.empty() ? path.filename().string() : std::string(options.temp_stem);
  const fs::path temp = dir / (stem + ".tmp." + std::to_string(::getpid()));
  auto refused = [follow_dirs](const fs::path& file) {
    return follow_dirs ? is_link(file) : path_has_symlink_component(file);
  };
  if (refused(path) || refused(temp)) {
    return fail(std::string(kLinkRefused));
  }

  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(errno_text(errno));
  auto discard = [&](std::string message) {
    file.close();
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  if (::fchmod(file.get(), 0600) != 0) return discard(errno_text(errno));
  if (auto written = write_all(file.get(), bytes); !written) return discard(written.error().message);
  platform::full_flush(file.get());
  if (file.close() != 0) return discard(errno_text(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(errno_text(error));
  }
  return {};
}

Result<void> write_private_file_atomic(const fs::path& dir, std::string_view name,
                                       std::string_view bytes) {
  return write_file_atomic(dir / fs::path(std::string(name)), bytes);
}

namespace {

Result<std::string> read_open_file(int fd, std::uint64_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno_text(errno));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return fail("file too large: " + std::to_string(info.st_size) + " bytes (at most " +
                std::to_string(max_bytes) + ")");
  }
  // Some of these files hold secrets (the host key): the text is read into room
  // reserved once, so growing it leaves no stray copy on the heap, and the stack
  // buffer is wiped on the way out.
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size) + 1);
  char buffer[65536];
  struct WipeOnExit {
    char (&bytes)[sizeof buffer];
    ~WipeOnExit() { secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(bytes), sizeof bytes)); }
  } wipe{buffer};
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail("file too large: more than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file_capped(const fs::path& path, std::uint64_t max_bytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(errno_text(errno));
  return read_open_file(file.get(), max_bytes);
}

Result<std::string> read_regular_file_capped(const fs::path& path, std::uint64_t max_bytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return fail(errno_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return read_open_file(file.get(), max_bytes);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path,
                                                        std::uint64_t max_bytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno_text(errno));
  }
  auto text = read_open_file(file.get(), max_bytes);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tarvexo
