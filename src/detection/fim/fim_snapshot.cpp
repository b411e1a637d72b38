#include "detection/fim/fim_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>

#include "detection/fim/redacting_diff.hpp"
#include "foundation/crypto.hpp"
#include "host/files.hpp"
#include "foundation/shared_checks.hpp"
#include "foundation/text.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::detection::fim {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 3> kFixedFimFiles = {"/etc/hosts", "/etc/sudoers",
                                                            "/etc/ssh/sshd_config"};
constexpr std::array<std::string_view, 2> kLaunchItemDirs = {"/Library/LaunchDaemons",
                                                             "/Library/LaunchAgents"};
constexpr std::string_view kLaunchItemExtension = ".plist";

// A path whose lower-case text holds one of these never gets a preview: its content
// is likely a secret whatever the redaction would catch.
constexpr std::array<std::string_view, 15> kSensitiveNamePieces = {
    "shadow", "gshadow", ".key",     ".pem",     ".pfx",        ".p12", "id_rsa",  "id_ed25519",
    ".env",   "secret",  "token", "password", "credentials", "\\sam", "ntds.dit"};

constexpr std::array<std::string_view, 2> kPreviewKinds = {"file", "cron"};

std::string fim_path_text(const fs::path& path) { return decode_utf8_lossy(path.native()); }

bool matches_any(const std::vector<std::string>& patterns, std::string_view path_text) {
  return std::ranges::any_of(
      patterns, [&](const std::string& pattern) { return path_matches_exclusion(pattern, path_text); });
}

bool snapshot_full(const FimSnapshot& snapshot) {
  return snapshot.size() >= kMaxFimSnapshotEntries;
}

// What one pass over the open file yields: the digest of the hashed prefix and,
// for a file small enough to preview, its whole content.
struct HashedContent {
  std::string sha256;
  std::optional<std::string> small_content;
};

HashedContent hash_open_file(int fd) {
  Sha256Hasher hasher;
  std::array<std::uint8_t, kFimHashReadBytes> buffer{};
  std::uint64_t total = 0;
  std::string kept;
  bool reached_end = false;
  while (total < kFimHashPrefixBytes) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kFimHashPrefixBytes - total));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      reached_end = got == 0;
      break;
    }
    const auto bytes = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got));
    hasher.update(bytes);
    total += static_cast<std::uint64_t>(got);
    if (total <= kMaxFimPreviewFileBytes) kept.append(as_text(bytes));
  }
  HashedContent content{.sha256 = hex_encode(hasher.finish()), .small_content = std::nullopt};
  if (reached_end && total <= kMaxFimPreviewFileBytes) content.small_content = std::move(kept);
  return content;
}

bool has_sensitive_name(std::string_view path_text) {
  const std::string lower = ascii_lowercase(path_text);
  return std::ranges::any_of(kSensitiveNamePieces,
                             [&](std::string_view piece) { return lower.contains(piece); });
}

// The path, looked at without following links, must still be the file that was read:
// a link or another file swapped in after the open would otherwise put some other
// file's text (a shadow file, a key) into a diff sent to the portal.
bool path_still_names(const fs::path& path, const struct stat& opened) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFimPreviewFileBytes) return false;
  return info.st_dev == opened.st_dev && info.st_ino == opened.st_ino;
}

std::optional<std::string> build_preview(const fs::path& path, std::string_view path_text,
                                         std::string_view kind,
                                         const std::vector<std::string>& fim_nodiff,
                                         const struct stat& opened,
                                         std::optional<std::string> content) {
  if (std::ranges::find(kPreviewKinds, kind) == kPreviewKinds.end()) return std::nullopt;
  if (matches_any(fim_nodiff, path_text)) return std::nullopt;
  if (has_sensitive_name(path_text)) return std::nullopt;
  // Every link counts here, the operating system's own root links too (on macOS
  // /etc into /private/etc): a file reached through any link gets no preview.
  if (path_has_symlink_component(path, {}, platform::system_root())) return std::nullopt;
  if (!path_still_names(path, opened)) return std::nullopt;
  if (!content || content->empty() || content->contains('\0') || !is_valid_utf8(*content)) {
    return std::nullopt;
  }
  std::string text;
  text.reserve(content->size());
  for (std::size_t i = 0; i < content->size(); ++i) {
    if ((*content)[i] == '\r' && i + 1 < content->size() && (*content)[i + 1] == '\n') continue;
    text.push_back((*content)[i]);
  }
  return std::string(truncate_scalars(redact_secrets(text), kMaxFimPreviewChars));
}

std::uint64_t seconds_since_epoch(time_t seconds) {
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The entries of a directory sorted by path; nothing when it cannot be listed.
std::optional<std::vector<fs::path>> list_sorted(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) return std::nullopt;
  std::ranges::sort(entries);
  return entries;
}

void add_launch_items(FimSnapshot& snapshot, const fs::path& dir,
                      const std::vector<std::string>& fim_ignore,
                      const std::vector<std::string>& fim_nodiff) {
  const auto entries = list_sorted(dir);
  if (!entries) return;
  std::size_t taken = 0;
  for (const fs::path& entry : *entries) {
    if (taken == kMaxLaunchItemsPerDir) break;
    std::error_code ec;
    // A name that is only ".plist" has no extension; capitals do not count.
    if (entry.extension() != kLaunchItemExtension || !fs::is_regular_file(entry, ec)) continue;
    ++taken;
    build_fim_entry(snapshot, entry, kFimKindLaunchd, fim_ignore, fim_nodiff);
  }
}

void add_policy_paths(FimSnapshot& snapshot, const std::vector<std::string>& fim_paths,
                      const std::vector<std::string>& fim_ignore,
                      const std::vector<std::string>& fim_nodiff, bool fim_recursive,
                      const std::vector<std::string>& fim_restrict) {
  const std::size_t looked_at = std::min(fim_paths.size(), kMaxFimPolicyItems);
  for (std::size_t i = 0; i < looked_at; ++i) {
    if (snapshot_full(snapshot)) return;
    const std::string_view item = trim(fim_paths[i]);
    if (!acceptable_fim_path_item(item)) continue;
    const fs::path path(item);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      build_fim_entry(snapshot, path, kFimKindFile, fim_ignore, fim_nodiff);
    } else if (S_ISDIR(info.st_mode)) {
      walk_watch_paths(snapshot, path, fim_ignore, fim_nodiff, fim_restrict, fim_recursive);
    }
  }
}

void drop_repeated_paths(FimSnapshot& snapshot) {
  std::unordered_set<std::string> seen;
  std::erase_if(snapshot, [&](const FimEntry& entry) { return !seen.insert(entry.path).second; });
}

}  // namespace

bool acceptable_fim_path_item(std::string_view item) {
  return !item.empty() && item.size() <= kMaxFimPolicyItemBytes && !item.contains('\0') &&
         !item.contains("..");
}

bool build_fim_entry(FimSnapshot& snapshot, const fs::path& path, std::string_view kind,
                     const std::vector<std::string>& fim_ignore,
                     const std::vector<std::string>& fim_nodiff) {
  if (snapshot_full(snapshot)) return false;
  const std::string path_text = fim_path_text(path);
  if (matches_any(fim_ignore, path_text)) return false;
  // A FIFO or device swapped in for the file is refused without stalling the pass.
  auto file = open_regular_file(path);
  if (!file) return false;
  const struct stat info = file->info;
  HashedContent content = hash_open_file(file->fd.get());
  file->fd.close();

  FimEntry entry;
  entry.path = std::string(truncate_scalars(trim(path_text), kMaxFimPathChars));
  entry.sha256 = std::move(content.sha256);
  entry.size = static_cast<std::uint64_t>(info.st_size);
  entry.mtime = seconds_since_epoch(info.st_mtime);
  entry.kind = std::string(kind);
  entry.owner = "uid:" + std::to_string(info.st_uid);
  entry.mode = static_cast<std::uint32_t>(info.st_mode) & 07777u;
  entry.preview =
      build_preview(path, path_text, kind, fim_nodiff, info, std::move(content.small_content));
  entry.inode = static_cast<std::uint64_t>(info.st_ino);
  entry.gid = static_cast<std::uint32_t>(info.st_gid);
  snapshot.push_back(std::move(entry));
  return true;
}

void walk_watch_paths(FimSnapshot& snapshot, const fs::path& dir,
                      const std::vector<std::string>& fim_ignore,
                      const std::vector<std::string>& fim_nodiff,
                      const std::vector<std::string>& fim_restrict, bool fim_recursive) {
  const std::size_t budget = fim_recursive ? kFimRecursiveWalkBudget : kFimWalkBudget;
  std::size_t added = 0;
  std::deque<std::pair<fs::path, std::size_t>> pending;
  pending.emplace_back(dir, 0);
  while (!pending.empty()) {
    auto [current, depth] = std::move(pending.front());
    pending.pop_front();
    const auto entries = list_sorted(current);
    if (!entries) continue;
    for (const fs::path& entry : *entries) {
      if (snapshot_full(snapshot) || added >= budget) return;
      struct stat info {};
      if (::lstat(entry.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        if (fim_recursive && depth + 1 <= kMaxFimWalkDepth) pending.emplace_back(entry, depth + 1);
      } else if (S_ISREG(info.st_mode)) {
        if (!fim_restrict.empty() && !matches_any(fim_restrict, fim_path_text(entry))) continue;
        if (build_fim_entry(snapshot, entry, kFimKindFile, fim_ignore, fim_nodiff)) ++added;
      }
    }
  }
}

FimSnapshot collect_fim_snapshot(const std::vector<std::string>& fim_paths,
                                 const std::vector<std::string>& fim_ignore,
                                 const std::vector<std::string>& fim_nodiff, bool fim_recursive,
                                 const std::vector<std::string>& fim_restrict) {
  FimSnapshot snapshot;
  for (std::string_view fixed : kFixedFimFiles) {
    build_fim_entry(snapshot, platform::system_path(fixed), kFimKindFile, fim_ignore, fim_nodiff);
  }
  for (std::string_view dir : kLaunchItemDirs) {
    add_launch_items(snapshot, platform::system_path(dir), fim_ignore, fim_nodiff);
  }
  add_policy_paths(snapshot, fim_paths, fim_ignore, fim_nodiff, fim_recursive, fim_restrict);
  drop_repeated_paths(snapshot);
  return snapshot;
}

}  // namespace tarvexo::detection::fim
