#include "actions/file_actions.hpp"

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "detection/quarantine_store.hpp"
#include "host/critical_path_guard.hpp"
#include "foundation/crypto.hpp"
#include "host/files.hpp"
#include "foundation/stable_sort.hpp"
#include "foundation/text.hpp"
#include "trust/task_result.hpp"

namespace tarvexo::actions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileActionInvalidPathText = "Geçersiz dosya yolu.";
constexpr std::string_view kUnsafeDeletePathText = "Geçersiz veya güvensiz dosya yolu.";
constexpr std::string_view kCriticalDeleteText = "Kritik işletim sistemi veya Tarvexo sistem dosyası silinemez.";
constexpr std::string_view kLinkedDeleteText = "Sembolik bağlantı / reparse noktası hedeflerine erişim engellendi.";
constexpr std::string_view kDeleteNotRegularText = "Yalnızca normal dosyalar üzerinde işlem yapılabilir.";
constexpr std::string_view kGrewPastLimitText = "Dosya boyutu transfer limitini aşıyor.";

struct ListedEntry {
  std::string name;
  std::string sort_key;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// Opened without following a final link and without waiting on a FIFO or device.
int open_for_reading(const std::string& path, int extra_flags = 0) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags);
}

// Only what a directory lists and whose status can be taken; links are not followed.
std::vector<ListedEntry> read_entries(DIR* dir) {
  std::vector<ListedEntry> entries;
  while (entries.size() < kMaxListedEntries) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat status {};
    if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ListedEntry listed;
    listed.name = decode_utf8_lossy(raw);
    listed.sort_key = unicode_lowercase(listed.name);
    listed.is_dir = S_ISDIR(status.st_mode);
    listed.size = listed.is_dir ? 0 : static_cast<std::uint64_t>(status.st_size);
    listed.mtime = status.st_mtime > 0 ? static_cast<std::int64_t>(status.st_mtime) : 0;
    entries.push_back(std::move(listed));
  }
  return entries;
}

// The parent as a path has it: none for the root (or an empty path), "" for a bare
// relative name; trailing separators do not make a level of their own.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const fs::path listed(path);
  if (listed.empty() || listed == listed.root_path()) return std::nullopt;
  return listed.parent_path().string();
}

json::Value listing_record(json::Value entries, std::size_t omitted, const std::string& path) {
  const std::optional<std::string> parent = parent_of(path);
  json::Value record{{"entries", std::move(entries)},
                     {"parent", parent ? json::Value(*parent) : json::Value(nullptr)},
                     {"path", path}};
  if (omitted > 0) record["omitted"] = omitted;
  return record;
}

// The task result keeps only the first characters of a reply; a listing cut there
// would not parse. So the reply keeps whole entries, as many as fit, and says how
// many of those read were left out.
json::Value listing_reply(const std::vector<ListedEntry>& entries, const std::string& path) {
  std::vector<json::Value> objects;
  std::vector<std::size_t> sizes;  // each entry's characters, with the comma before it
  for (const ListedEntry& entry : entries) {
    objects.push_back(
        json::Value{{"is_dir", entry.is_dir}, {"mtime", entry.mtime}, {"name", entry.name}, {"size", entry.size}});
    sizes.push_back(count_scalars(json::dump_compact(objects.back())) + (objects.size() > 1 ? 1 : 0));
  }
  // The envelope is measured with the largest count it may carry, so that what it
  // leaves for entries is never too much.
  const std::size_t envelope = count_scalars(json::dump_compact(listing_record(json::Value::array(), entries.size(), path)));
  std::size_t kept = 0;
  std::size_t used = envelope;
  while (kept < objects.size() && used + sizes[kept] <= trust::kMaxTaskOutputChars) used += sizes[kept++];
  json::Value listed = json::Value::array();
  for (std::size_t i = 0; i < kept; ++i) listed.push_back(std::move(objects[i]));
  return listing_record(std::move(listed), entries.size() - kept, path);
}

}  // namespace

ActionResult list_directory_action(const std::optional<std::string>& given) {
  std::string path(trim(given.value_or("")));
  if (path.empty()) path = "/";
  if (path.size() > kMaxFileActionPathBytes || path.find('\0') != std::string::npos) {
    return refused(kFileActionInvalidPathText);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return refused("Dizin okunamadı (" + path + "): " + errno_text(errno));
  std::vector<ListedEntry> entries = read_entries(dir.get());
  stable_sort_by(entries, [](const ListedEntry& a, const ListedEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.sort_key < b.sort_key;
  });

  return json_reply(true, listing_reply(entries, path));
}

ActionResult read_file_action(const std::optional<std::string>& given) {
  const std::string path(trim(given.value_or("")));
  if (path.empty() || path.size() > kMaxReadPathBytes || path.find("..") != std::string::npos ||
      path.find('\0') != std::string::npos) {
    return refused(kFileActionInvalidPathText);
  }
  UniqueFd file(open_for_reading(path));
  if (!file.is_open()) return refused("Dosya açılamadı (" + path + "): " + errno_text(errno));
  std::string bytes(kMaxReadBytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused("Dosya okunamadı: " + errno_text(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return ActionResult{true, decode_utf8_lossy(bytes)};
}

ActionResult delete_file_action(const std::optional<std::string>& given) {
  const std::string named(trim(given.value_or("")));
  const TaskPathCheck checked = check_task_path(named, CriticalPaths::refused);
  if (checked.verdict == TaskPathVerdict::unsafe) return refused(kUnsafeDeletePathText);
  if (checked.verdict == TaskPathVerdict::critical) return refused(kCriticalDeleteText);
  // Everything below works on the form that was checked; the reply names the path
  // as the task gave it.
  const std::string& path = checked.path;
  if (path_has_symlink_component(path)) return refused(kLinkedDeleteText);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return refused("Dosya bilgisi alınamadı (" + named + "): " + errno_text(errno));
  }
  if (!S_ISREG(status.st_mode)) return refused(kDeleteNotRegularText);
  if (static_cast<std::uint64_t>(status.st_size) > kMaxDeleteBytes) {
    return refused("Dosya boyutu " + std::to_string(kMaxDeleteBytes / (1024 * 1024)) + " MB sınırını aşıyor (" +
                   std::to_string(status.st_size) + " bayt).");
  }
  UniqueFd file(open_for_reading(path, O_NOFOLLOW));
  if (!file.is_open()) return refused("Dosya açılamadı (" + named + "): " + errno_text(errno));
  // What was opened is what was checked: a link or FIFO swapped in meanwhile is not.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return refused(kDeleteNotRegularText);

  Sha256Hasher hasher;
  std::array<std::uint8_t, kDeleteChunkBytes> chunk{};
  std::uint64_t hashed = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused("Dosya okunamadı: " + errno_text(errno));
    if (n == 0) break;
    hashed += static_cast<std::uint64_t>(n);
    if (hashed > kMaxDeleteBytes) return refused(kGrewPastLimitText);
    hasher.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
  }
  file.close();
  if (::unlink(path.c_str()) != 0) {
    return refused("Dosya silinemedi (" + named + "): " + errno_text(errno));
  }
  return json_reply(true, json::Value{{"deleted", true},
                                      {"path", named},
                                      {"sha256", detection::bytes_to_lower_hex(hasher.finish())},
                                      {"size", hashed}});
}

}  // namespace tarvexo::actions
