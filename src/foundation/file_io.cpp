#include "foundation/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/crypto.hpp"

namespace tarvexo {
namespace fs = std::filesystem;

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

namespace {

Result<std::string> read_open_file_capped_impl(int fd, std::uint64_t max_bytes) {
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

Result<std::string> read_open_file_capped(int fd, std::uint64_t max_bytes) {
  return read_open_file_capped_impl(fd, max_bytes);
}

Result<UniqueFd> open_file_nofollow(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return fail(errno_text(errno));
  return file;
}

Result<std::string> read_file_capped(const fs::path& path, std::uint64_t max_bytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(errno_text(errno));
  return read_open_file_capped_impl(file.get(), max_bytes);
}

namespace {

// What a failed open of a path others control tells: a final link refused (ELOOP
// under O_NOFOLLOW), or a name with no regular file behind it (ENXIO: a socket, or a
// device with no driver).
ErrorKind open_failure_kind(int error, FinalLink link) {
  if (error == ELOOP && link == FinalLink::refuse) return ErrorKind::link_refused;
  if (error == ENXIO) return ErrorKind::not_regular_file;
  return ErrorKind::general;
}

}  // namespace

Result<OpenRegularFile> open_regular_file(const fs::path& path, FinalLink link) {
  const int no_follow = link == FinalLink::refuse ? O_NOFOLLOW : 0;
  OpenRegularFile file{.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow))};
  if (!file.fd.is_open()) {
    const int error = errno;
    return fail(open_failure_kind(error, link), errno_text(error));
  }
  if (::fstat(file.fd.get(), &file.info) != 0) return fail(errno_text(errno));
  if (!S_ISREG(file.info.st_mode)) return fail(ErrorKind::not_regular_file, std::string(kNotRegularFile));
  return file;
}

Result<std::string> read_regular_file_capped(const fs::path& path, std::uint64_t max_bytes, FinalLink link) {
  auto file = open_regular_file(path, link);
  if (!file) return fail(std::move(file.error()));
  return read_open_file_capped_impl(file->fd.get(), max_bytes);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path,
                                                        std::uint64_t max_bytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno_text(errno));
  }
  auto text = read_open_file_capped_impl(file.get(), max_bytes);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tarvexo
