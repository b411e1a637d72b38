#pragma once
// Plain file reads with a size cap, and the owner of one file descriptor: what every
// layer needs of files, the platform backends included.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "foundation/result.hpp"

namespace tarvexo {

// For files the agent itself keeps (settings, keys), whose size no outsider chooses.
inline constexpr std::uint64_t kUncappedSize = UINT64_MAX;

// Reads a whole file of at most `max_bytes` bytes; a larger file is refused
// before its content is read.
Result<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes);

// The refusal of anything but a regular file where a path others control should
// name one (of kind ErrorKind::not_regular_file).
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Whether a final symbolic link in a path others control is followed.
enum class FinalLink { follow, refuse };

// As `read_file_capped`, for paths others control (a user's file, an entry of a
// directory others write, a path a task or setting names): only a regular file is
// read (kNotRegularFile otherwise), and it is opened without waiting, so a FIFO or a
// device put where the file should be cannot hold the reader.
Result<std::string> read_regular_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             FinalLink link = FinalLink::follow);

// As `read_file_capped`, except that a file that does not exist gives an empty
// optional rather than an error, so callers can tell "absent" from "unreadable".
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes);

// The text of an operating-system error number.
std::string errno_text(int error_number);

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; -1 when none was held.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the result of close(2), 0 when nothing was open.
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// Writes every byte, going on after interrupted and partial writes.
Result<void> write_all(int fd, std::string_view bytes);

// Opens a file for reading without following a final symbolic link and without
// waiting on a FIFO or device; the caller checks what it opened with fstat.
Result<UniqueFd> open_file_nofollow(const std::filesystem::path& path);

// A regular file opened for reading, with what fstat said of it once open.
struct OpenRegularFile {
  UniqueFd fd;
  struct ::stat info {};
};

// The opening step of `read_regular_file_capped`, for callers that read or hash the
// file their own way: opened without waiting, kept only when fstat on the opened
// descriptor shows a regular file (kNotRegularFile otherwise). A failure's kind says
// what the path held: ErrorKind::not_regular_file for anything but a regular file
// (a socket's open fails with ENXIO), ErrorKind::link_refused for a final link under
// FinalLink::refuse.
Result<OpenRegularFile> open_regular_file(const std::filesystem::path& path,
                                          FinalLink link = FinalLink::follow);

// Reads the rest of an open file of at most `max_bytes` bytes, refused as soon as
// it is larger.
Result<std::string> read_open_file_capped(int fd, std::uint64_t max_bytes);

}  // namespace tarvexo
