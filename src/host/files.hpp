#pragma once
// File helpers: the symbolic-link check and atomic writes of state and settings files.
// The plain reads and the descriptor owner they build on are in foundation/file_io.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

#include "foundation/file_io.hpp"
#include "foundation/result.hpp"
#include "platform/system_root.hpp"

namespace tarvexo {

// The refusal of a path that runs through a symbolic link (of kind
// ErrorKind::link_refused).
inline constexpr std::string_view kLinkRefused = "reparse point rejected";

// Whether the path or any of its ancestors up to the root is a symbolic link
// (examined without following links; entries that do not exist or cannot be
// examined are passed over). The operating system's own root links (on macOS
// /etc, /var and /tmp into /private) are resolved first and not counted.
bool path_has_symlink_component(const std::filesystem::path& path);
bool path_has_symlink_component(const std::filesystem::path& path,
                                std::span<const platform::RootLink> root_links,
                                const std::filesystem::path& root);

// The owner a written file is given.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
// Creates the directory and its missing ancestors one at a time, each without
// following a link: an existing entry on the way that is a symbolic link is refused
// with kLinkRefused (the operating system's own root links are resolved first).
Result<void> create_directories_without_links(const std::filesystem::path& dir);

// Writes `bytes` to `path` so that readers see the old file or the complete new one:
// a temporary file "{name}.tmp.{pid}" in the same directory, mode 0600, flushed to
// stable storage and renamed over the target. A symbolic link in the directory
// chain, the target or the temporary path is refused with kLinkRefused before
// anything is written; missing directories are made without following links. The
// temporary file is created exclusively (never through a link or over another
// file's content) and removed again when any step fails, so a write that fails
// halfway (a full disk, say) leaves the old file whole. Every whole-file write of a
// state or configuration file goes through it.
struct AtomicWriteOptions {
  bool create_directories = true;
  // When set, the temporary file is "{temp_stem}.tmp.{pid}" instead (for files whose
  // temporary name is fixed whatever the target is called).
  std::string_view temp_stem = {};
  // When set, symbolic links among the directories above the file are followed (for
  // paths an operator names, where such a link is the system's own layout); the file
  // and its temporary file must still not be links.
  bool follow_directory_links = false;
  // When set, the written file gets this owner (for files replaced on the system's
  // behalf, which keep the owner they had).
  std::optional<FileOwner> owner = std::nullopt;
  // When set, the temporary file is `temp_prefix`, a random number and `temp_suffix`
  // (for files an operator names in directories others may write, where a temporary
  // name must not be guessable).
  std::string_view temp_prefix = {};
  std::string_view temp_suffix = {};
  // When set, the temporary file's whole name, made by the caller (for files whose
  // temporary name is their own); a leftover of that name goes first.
  std::string_view temp_name = {};
  // The new file's permission bits: exactly these, or, with `apply_umask`, these less
  // the process umask as open(2) gives them.
  unsigned mode = 0600;
  bool apply_umask = false;
  // When set and the target is a regular file, the new file keeps the target's
  // permission bits and owner (for system files replaced on the system's behalf);
  // `mode`, `apply_umask` and `owner` then apply to a new target only.
  bool keep_target_mode_and_owner = false;
};

// The step at which an atomic write stopped, for callers that word each failure.
enum class AtomicWriteStage { directories, link, temporary_file, rename };
struct AtomicWriteFailure {
  AtomicWriteStage stage = AtomicWriteStage::temporary_file;
  std::string message;
};
std::expected<void, AtomicWriteFailure> write_file_atomic_staged(const std::filesystem::path& path,
                                                                 std::string_view bytes,
                                                                 const AtomicWriteOptions& options);

// A refusal of a link is of kind ErrorKind::link_refused.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               AtomicWriteOptions options = {});

// As `write_file_atomic`, with the content copied from the regular file `source`
// (its final link followed) rather than held in memory, for files as large as
// packages.
Result<void> copy_file_atomic(const std::filesystem::path& path, const std::filesystem::path& source,
                              const AtomicWriteOptions& options = {});

// The refusal of a mode or owner change on anything but a regular file with one name.
inline constexpr std::string_view kModeChangeRefused = "mode change refused: not a regular file with a single link";

// Gives the file at `path` the permission bits `mode` (and first, when set, the
// owner) through the descriptor it was opened as, so the change lands on the file
// that was checked: a regular file with no other name, reached without a final link.
// A hard link would carry the change to a file elsewhere; a link, FIFO or device
// swapped in is refused with kModeChangeRefused before anything changes.
Result<void> set_file_mode(const std::filesystem::path& path, mode_t mode,
                           std::optional<FileOwner> owner = std::nullopt);

// Removes the temporary files "{stem}.tmp.{pid}" that `write_file_atomic` left in
// `dir` when a process was killed mid-write: only those whose pid no longer runs
// (never this process's own), only regular files, never through a link. An empty
// `stem` takes every "*.tmp.{pid}" name (for directories only the agent writes).
void remove_stale_temporary_files(const std::filesystem::path& dir, std::string_view stem = {});

// The pid in a temporary file's name "{stem}.tmp.{pid}", if the name is one (any
// stem when `stem` is empty).
std::optional<pid_t> temporary_file_pid(std::string_view name, std::string_view stem);

// Whether a process with this pid exists (one of another user's counts).
bool process_is_running(pid_t pid);

// The writer of the policy files: `write_file_atomic` of `dir` / `name`, the
// directory created with its parents.
Result<void> write_private_file_atomic(const std::filesystem::path& dir, std::string_view name,
                                       std::string_view bytes);

}  // namespace tarvexo
