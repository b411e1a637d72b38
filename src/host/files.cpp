#include "host/files.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"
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

// What opening a path that holds no regular file answers: a final link, or a socket,
// FIFO or device.
bool names_no_regular_file(const Error& error) {
  return error.kind == ErrorKind::not_regular_file || error.kind == ErrorKind::link_refused;
}

}  // namespace

bool path_has_symlink_component(const fs::path& path, std::span<const platform::RootLink> root_links,
                                const fs::path& root) {
  return walk_has_link(platform::resolve_os_root_links(path, root_links, root));
}

bool path_has_symlink_component(const fs::path& path) {
  return walk_has_link(platform::resolve_os_root_links(path));
}

namespace {

// One step of `create_directories_without_links`: mkdir never follows a link in the
// last component, and an entry already there is taken only when it is a directory.
Result<void> make_directory_step(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (error != EEXIST) return fail(errno_text(error));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail(errno_text(errno));
  if (S_ISLNK(info.st_mode)) return fail(ErrorKind::link_refused, std::string(kLinkRefused));
  if (!S_ISDIR(info.st_mode)) return fail(errno_text(ENOTDIR));
  return {};
}

fs::path temporary_name(const fs::path& path, const AtomicWriteOptions& options) {
  if (!options.temp_name.empty()) return std::string(options.temp_name);
  if (!options.temp_prefix.empty()) {
    std::uint32_t nonce = 0;
    random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&nonce), sizeof nonce));
    return std::string(options.temp_prefix) + std::to_string(nonce) + std::string(options.temp_suffix);
  }
  const std::string stem =
      options.temp_stem.empty() ? path.filename().string() : std::string(options.temp_stem);
  return stem + ".tmp." + std::to_string(::getpid());
}

}  // namespace

Result<void> create_directories_without_links(const fs::path& dir) {
  fs::path current;
  for (const fs::path& part : platform::resolve_os_root_links(dir)) {
    if (part.empty()) continue;
    current /= part;
    if (auto made = make_directory_step(current); !made) return made;
  }
  return {};
}

namespace {

// The permission bits and owner the new file gets.
struct NewFileRights {
  mode_t mode = 0600;
  bool apply_umask = false;
  std::optional<FileOwner> owner;
};

NewFileRights new_file_rights(const fs::path& path, const AtomicWriteOptions& options) {
  struct stat info {};
  if (options.keep_target_mode_and_owner && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return {static_cast<mode_t>(info.st_mode & 07777), false, FileOwner{info.st_uid, info.st_gid}};
  }
  return {static_cast<mode_t>(options.mode), options.apply_umask, options.owner};
}

// Gives the open temporary file its owner and then its bits: changing the owner may
// clear set-id bits. An owner it already has is left alone, so keeping one's own
// file's owner needs no privilege.
Result<void> set_new_file_rights(int fd, const NewFileRights& rights) {
  struct stat info {};
  const bool has_owner = rights.owner && ::fstat(fd, &info) == 0 && info.st_uid == rights.owner->uid &&
                         info.st_gid == rights.owner->gid;
  if (rights.owner && !has_owner && ::fchown(fd, rights.owner->uid, rights.owner->gid) != 0) {
    return fail(errno_text(errno));
  }
  if (!rights.apply_umask && ::fchmod(fd, rights.mode) != 0) return fail(errno_text(errno));
  return {};
}

// The steps of an atomic write; `write_content` fills the open temporary file.
template <class WriteContent>
std::expected<void, AtomicWriteFailure> write_atomically(const fs::path& path, const AtomicWriteOptions& options,
                                                         WriteContent&& write_content) {
  using Stage = AtomicWriteStage;
  auto stop = [](Stage stage, std::string message) {
    return std::unexpected(AtomicWriteFailure{stage, std::move(message)});
  };
  const fs::path dir = path.parent_path();
  const bool follow_dirs = options.follow_directory_links;
  if (!follow_dirs && path_has_symlink_component(dir)) return stop(Stage::link, std::string(kLinkRefused));
  if (options.create_directories && !dir.empty()) {
    if (follow_dirs) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return stop(Stage::directories, ec.message());
    } else if (auto made = create_directories_without_links(dir); !made) {
      const bool link = made.error().kind == ErrorKind::link_refused;
      return stop(link ? Stage::link : Stage::directories, std::move(made.error().message));
    }
  }
  const fs::path temp = dir / temporary_name(path, options);
  auto refused = [follow_dirs](const fs::path& file) {
    return follow_dirs ? is_link(file) : path_has_symlink_component(file);
  };
  if (refused(path) || refused(temp)) return stop(Stage::link, std::string(kLinkRefused));
  // A fixed name may hold a leftover of an earlier run that died; it goes first, so
  // that the exclusive create below never meets it.
  if (options.temp_prefix.empty()) ::unlink(temp.c_str());

  const NewFileRights rights = new_file_rights(path, options);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd file(::open(temp.c_str(), flags, rights.mode));
  if (file.get() < 0) return stop(Stage::temporary_file, errno_text(errno));
  auto discard = [&](std::string message) {
    file.close();
    ::unlink(temp.c_str());
    return stop(Stage::temporary_file, std::move(message));
  };
  if (auto set = set_new_file_rights(file.get(), rights); !set) return discard(std::move(set.error().message));
  if (Result<void> written = write_content(file.get()); !written) return discard(std::move(written.error().message));
  platform::full_flush(file.get());
  if (file.close() != 0) return discard(errno_text(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return stop(Stage::rename, errno_text(error));
  }
  return {};
}

constexpr std::size_t kCopyBlockBytes = 65536;

Result<void> copy_open_file(int from, int to) {
  std::array<char, kCopyBlockBytes> block{};
  while (true) {
    const ssize_t n = ::read(from, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return {};
    if (auto written = write_all(to, std::string_view(block.data(), static_cast<std::size_t>(n))); !written) {
      return written;
    }
  }
}

Result<void> failed_write(AtomicWriteFailure failure) {
  const ErrorKind kind = failure.stage == AtomicWriteStage::link ? ErrorKind::link_refused : ErrorKind::general;
  return fail(kind, std::move(failure.message));
}

}  // namespace

std::expected<void, AtomicWriteFailure> write_file_atomic_staged(const fs::path& path,
                                                                 std::string_view bytes,
                                                                 const AtomicWriteOptions& options) {
  return write_atomically(path, options, [bytes](int fd) { return write_all(fd, bytes); });
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options) {
  auto written = write_file_atomic_staged(path, bytes, options);
  if (!written) return failed_write(std::move(written.error()));
  return {};
}

Result<void> copy_file_atomic(const fs::path& path, const fs::path& source, const AtomicWriteOptions& options) {
  auto from = open_regular_file(source);
  if (!from) return fail(std::move(from.error()));
  auto copied = write_atomically(path, options, [&from](int fd) { return copy_open_file(from->fd.get(), fd); });
  if (!copied) return failed_write(std::move(copied.error()));
  return {};
}

namespace {
constexpr std::string_view kTemporaryInfix = ".tmp.";
}  // namespace

std::optional<pid_t> temporary_file_pid(std::string_view name, std::string_view stem) {
  std::size_t at = 0;
  if (stem.empty()) {
    at = name.rfind(kTemporaryInfix);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
  } else if (!name.starts_with(stem) || !name.substr(stem.size()).starts_with(kTemporaryInfix)) {
    return std::nullopt;
  } else {
    at = stem.size();
  }
  const std::string_view digits = name.substr(at + kTemporaryInfix.size());
  if (digits.empty() || !is_ascii_digit(digits.front())) return std::nullopt;
  auto pid = parse_unsigned_decimal<std::uint32_t>(digits);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

bool process_is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

Result<void> set_file_mode(const fs::path& path, mode_t mode, std::optional<FileOwner> owner) {
  auto file = open_regular_file(path, FinalLink::refuse);
  if (!file) {
    return fail(names_no_regular_file(file.error()) ? std::string(kModeChangeRefused) : std::move(file.error().message));
  }
  if (file->info.st_nlink != 1) return fail(std::string(kModeChangeRefused));
  if (owner && ::fchown(file->fd.get(), owner->uid, owner->gid) != 0) return fail(errno_text(errno));
  if (::fchmod(file->fd.get(), mode) != 0) return fail(errno_text(errno));
  return {};
}

void remove_stale_temporary_files(const fs::path& dir, std::string_view stem) {
  std::error_code error;
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  for (const auto& entry : fs::directory_iterator(where, error)) {
    auto pid = temporary_file_pid(entry.path().filename().string(), stem);
    if (!pid || *pid == ::getpid() || process_is_running(*pid)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // unlink removes the name itself: a link put there meanwhile goes, not its target.
    ::unlink(entry.path().c_str());
  }
}

Result<void> write_private_file_atomic(const fs::path& dir, std::string_view name,
                                       std::string_view bytes) {
  return write_file_atomic(dir / fs::path(std::string(name)), bytes);
}

}  // namespace tarvexo
