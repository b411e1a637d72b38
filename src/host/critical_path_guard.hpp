#pragma once
// The path guards every file-handling task shares: which paths are the operating
// system's or the agent's own (never deleted, quarantined, restored to or written by
// a transfer), which path texts a transfer may name at all, and the one lexical form
// in which a task's path is checked and then used.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/system_root.hpp"

namespace tarvexo {

inline constexpr std::size_t kMaxTransferPathBytes = 260;

// An absolute path in its lexical form: runs of "/" collapsed to one, "." steps
// dropped, no trailing "/" (the root stays "/"). Nothing on disk is looked at.
struct NormalizedPath {
  std::string text;
  // Whether a "." step was dropped (callers whose rules refuse such a path say so).
  bool dropped_dot_steps = false;
};

// The lexical form of `path`, or none when the path is not absolute or has a ".."
// step: what such a path names depends on the working directory or on the links on
// the way, which a text comparison cannot know.
std::optional<NormalizedPath> normalize_absolute_path(std::string_view path);

// True when the trimmed, ASCII lower-cased path, or the same with every "/" turned
// into "\", contains "tarvexo" or begins with one of the critical prefixes. An
// absolute path is compared in its lexical form, and also under the other name the
// operating system's root links give it (on macOS "/etc/..." and "/private/etc/...");
// an absolute path that has no lexical form (a ".." step) counts as critical.
bool is_critical_system_path(std::string_view path);
bool is_critical_system_path(std::string_view path, std::span<const platform::RootLink> root_links);

// True when the text (untrimmed) is 1 to kMaxTransferPathBytes bytes, holds no NUL
// byte and nowhere "..".
bool is_safe_transfer_path(std::string_view path);

// The one decision on a path a task names for a file it deletes, restores, writes or
// sends: `unsafe` unless it passes `is_safe_transfer_path`; then, when critical
// paths are refused, `critical` when `is_critical_system_path` says so; then `unsafe`
// unless it is absolute without a ".." step. When allowed,
// `path` is the lexical form, the one the caller then works on.
enum class TaskPathVerdict { allowed, unsafe, critical };
struct TaskPathCheck {
  TaskPathVerdict verdict = TaskPathVerdict::unsafe;
  std::string path;
};
enum class CriticalPaths { refused, allowed };
TaskPathCheck check_task_path(std::string_view path, CriticalPaths critical);

}  // namespace tarvexo
