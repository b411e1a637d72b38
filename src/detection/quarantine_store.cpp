#include "detection/quarantine_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/critical_path_guard.hpp"
#include "foundation/crypto.hpp"
#include "host/directories.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"
#include "platform/system_paths.hpp"

namespace tarvexo::detection {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuarantineUnsafePathText = "Geçersiz veya güvensiz dosya yolu.";
constexpr std::string_view kQuarantineCriticalText =
    "Kritik işletim sistemi veya Tarvexo sistem dosyası karantinaya alınamaz.";
constexpr std::string_view kQuarantineLinkedPathText = "Sembolik bağ veya reparse noktası içeren yol reddedildi.";
constexpr std::string_view kQuarantineNotRegularText =
    "Yalnızca normal dosyalar karantinaya alınabilir (dizin veya sembolik bağ reddedildi).";
constexpr std::string_view kQuarantineTooLargeText = "100 MB üzerindeki dosyalar karantinaya alınamaz.";

constexpr std::string_view kInvalidDigestText = "Geçersiz SHA-256 karantina kimliği.";
constexpr std::string_view kUnsafeStoreText = "Karantina dizini güvenli değil.";
constexpr std::string_view kLinkedStoreFileText = "Karantina dosyası sembolik bağ olamaz.";
constexpr std::string_view kBadRecordText = "Karantina metadata JSON okunamadı.";
constexpr std::string_view kNoOriginalPathText = "Orijinal dosya yolu karantina kaydında yok.";
constexpr std::string_view kUnsafeTargetText = "Karantina geri yükleme hedef yolu güvenli değil.";
constexpr std::string_view kLinkedTargetText = "Sembolik bağ veya reparse noktası hedefe geri yükleme reddedildi.";
constexpr std::string_view kMissingContentText = "Karantina dosyası (.qbin) eksik.";
constexpr std::string_view kUnreadableContentText = "Karantina içeriği geri yüklenemedi.";

constexpr mode_t kStoredMode = 0000;
constexpr mode_t kRestoredMode = 0644;
constexpr mode_t kNewFileMode = 0666;

// A file put back where it was is written in place, never through a final link.
Result<void> write_in_place(const fs::path& path, std::string_view bytes, int extra_flags) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags, kNewFileMode));
  if (!file.is_open()) return fail(errno_text(errno));
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (file.close() != 0) return fail(errno_text(errno));
  return {};
}

constexpr std::string_view kStoredNotSingleText =
    "Karantina dosyası tek bağlantılı normal bir dosya değil; geri yükleme reddedildi.";
constexpr std::string_view kRestoreTempPrefix = ".restore-";

// The stored copy as a descriptor, so that every later step (its mode, the copy of
// its bytes) acts on the file that was checked: a regular file with no other name,
// since a second hard link would carry the mode change to a file outside the store.
Result<UniqueFd> open_stored_content(const fs::path& content, const struct stat& seen) {
  if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) return fail(std::string(kStoredNotSingleText));
  auto file = open_file_nofollow(content);
  // Stored with mode 000: an agent that does not run as root opens its own copy
  // only after giving itself read access.
  if (!file && seen.st_uid == ::geteuid() && ::chmod(content.c_str(), S_IRUSR) == 0) {
    file = open_file_nofollow(content);
  }
  if (!file) return fail(std::string(kUnreadableContentText));
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_ino != seen.st_ino || info.st_dev != seen.st_dev) {
    return fail(std::string(kStoredNotSingleText));
  }
  return file;
}

// When the stored copy cannot be renamed into place (another volume), its bytes go
// to a temporary file beside the target that then replaces it whole: a failure at
// any step leaves a file that was there as it was.
Result<void> copy_beside_target(int fd, const fs::path& target) {
  auto bytes = read_open_file_capped(fd, kMaxQuarantineFileBytes);
  if (!bytes) return fail(std::string(kUnreadableContentText));
  const std::string prefix = std::string(kRestoreTempPrefix) + std::to_string(::getpid()) + "-";
  const AtomicWriteOptions options{
      .create_directories = false, .temp_prefix = prefix, .mode = kNewFileMode, .apply_umask = true};
  auto written = write_file_atomic_staged(target, *bytes, options);
  if (!written) return fail("Dosya geri yazılamadı: " + written.error().message);
  return {};
}

// Mode 000 for the stored copy, set on the opened file and only on one with no other
// name (a hard link would carry the mode to a file outside the store). Failure is
// silent: the store directory is private either way.
void lock_stored_content(const fs::path& content) {
  auto file = open_file_nofollow(content);
  if (!file) return;
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return;
  ::fchmod(file->get(), kStoredMode);
}

// What a quarantine has done once the file left its place, so that a failed record
// can undo it.
struct Moved {
  const std::string& path;
  const struct stat& status;
  const std::string& bytes;
  fs::path content;
  // A stored copy that was there before belongs to an earlier record of the same
  // content and stays.
  bool content_existed = false;
  // False when the file was copied in and could not be removed afterwards.
  bool source_gone = true;
};

// A stored file without its record could never be restored, so the file goes back
// where it was; the stored copy goes only once the file is back, and only when no
// earlier record needs it.
ActionResult put_back(const Moved& moved, std::string_view record_error) {
  // The mode (and the owner of a rewritten copy) goes back through the opened file:
  // the path lies in a directory others may write. A file with other names never had
  // its mode taken.
  const auto back = [&](std::optional<FileOwner> owner = std::nullopt) {
    (void)set_file_mode(moved.path, moved.status.st_mode & 07777, owner);
    return refused("Karantina kaydı yazılamadı (" + std::string(record_error) + "); dosya yerine geri konuldu.");
  };
  std::error_code ec;
  if (!moved.source_gone) {
    if (!moved.content_existed) fs::remove(moved.content, ec);
    return back();
  }
  if (!moved.content_existed) {
    fs::rename(moved.content, moved.path, ec);
    if (!ec) return back();
  }
  // Exclusive: whatever appeared at the path meanwhile is not overwritten.
  auto written = write_in_place(moved.path, moved.bytes, O_EXCL);
  if (!written) {
    return refused("Karantina kaydı yazılamadı (" + std::string(record_error) + ") ve dosya yerine geri konulamadı (" +
                   written.error().message + "); içeriği karantinada kaldı: " + moved.content.string());
  }
  if (!moved.content_existed) fs::remove(moved.content, ec);
  return back(FileOwner{moved.status.st_uid, moved.status.st_gid});
}

}  // namespace

std::expected<QuarantineRecord, std::string_view> parse_quarantine_record(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(kBadRecordText);
  const json::Value* original = json::find_member(*document, "original_path");
  if (original == nullptr || !original->is_string()) return std::unexpected(kNoOriginalPathText);
  auto record = json::read<QuarantineRecord>(*document);
  if (!record) return std::unexpected(kBadRecordText);
  return std::move(*record);
}

std::string bytes_to_lower_hex(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

fs::path quarantine_dir_path() {
  fs::path system_store = platform::etc_tarvexo_dir() / kQuarantineSubdir;
  if (create_directories_without_links(system_store)) return system_store;
  return user_config_dir() / kQuarantineSubdir;
}

ActionResult quarantine_file_to_store(const fs::path& store, std::string_view given) {
  const std::string named(trim(given));
  const TaskPathCheck checked = check_task_path(named, CriticalPaths::refused);
  if (checked.verdict == TaskPathVerdict::unsafe) return refused(kQuarantineUnsafePathText);
  if (checked.verdict == TaskPathVerdict::critical) return refused(kQuarantineCriticalText);
  // The record keeps the path as given; the file is taken by the form checked.
  const std::string& path = checked.path;
  if (path_has_symlink_component(path) || path_has_symlink_component(store)) return refused(kQuarantineLinkedPathText);
  std::error_code ec;
  if (const fs::path canonical = fs::canonical(path, ec); !ec && is_critical_system_path(canonical.string())) {
    return refused(kQuarantineCriticalText);
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return refused("Hedef dosya bulunamadı: " + named);
  if (!S_ISREG(status.st_mode)) return refused(kQuarantineNotRegularText);
  if (static_cast<std::uint64_t>(status.st_size) > kMaxQuarantineFileBytes) return refused(kQuarantineTooLargeText);

  // Only a regular file is read (a FIFO swapped in since the checks cannot hold the
  // reader); one that grew past the limit meanwhile is refused as unreadable.
  auto bytes = read_regular_file_capped(path, kMaxQuarantineFileBytes);
  if (!bytes) return refused("Dosya okunamadı: " + named);
  const std::string digest = bytes_to_lower_hex(sha256_digest(*bytes));

  if (auto made = create_directories_without_links(store); !made) {
    return refused("Karantina dizini oluşturulamadı: " + made.error().message);
  }
  Moved moved{.path = path,
              .status = status,
              .bytes = *bytes,
              .content = store / (digest + std::string(kQuarantineContentSuffix))};
  struct stat existing {};
  moved.content_existed = ::lstat(moved.content.c_str(), &existing) == 0;
  fs::rename(path, moved.content, ec);
  if (ec) {
    // Not renamed (another volume, say): copy, and remove the original only once the
    // copy is whole.
    auto copied = write_file_atomic(moved.content, *bytes, {.create_directories = false});
    if (!copied) return refused("Karantina dosyası yazılamadı: " + copied.error().message);
    moved.source_gone = fs::remove(path, ec);
  }
  lock_stored_content(moved.content);

  const QuarantineRecord record{.original_path = named,
                                .quarantined_at = static_cast<std::uint64_t>(unix_time_now_secs()),
                                .sha256 = digest,
                                .size = bytes->size()};
  std::string text = json::write_compact(record);
  const fs::path record_path = store / (digest + std::string(kQuarantineRecordSuffix));
  // Replaced whole: a record cut short would leave its content beyond restoring.
  const AtomicWriteOptions record_options{.create_directories = false, .mode = kNewFileMode, .apply_umask = true};
  if (auto written = write_file_atomic(record_path, text, record_options); !written) {
    return put_back(moved, written.error().message);
  }
  return ActionResult{true, std::move(text)};
}

ActionResult run_quarantine_file_action(const Payload& payload) {
  return quarantine_file_to_store(quarantine_dir_path(), payload_string(payload, "path").value_or(""));
}

ActionResult restore_from_store(const fs::path& store, std::string_view sha256) {
  const std::string digest = ascii_lowercase(trim(sha256));
  if (!is_sha256_digits(digest, HexLetters::lower_case)) return refused(kInvalidDigestText);
  if (path_has_symlink_component(store)) return refused(kUnsafeStoreText);
  const fs::path content = store / (digest + std::string(kQuarantineContentSuffix));
  const fs::path record_path = store / (digest + std::string(kQuarantineRecordSuffix));
  if (path_has_symlink_component(content) || path_has_symlink_component(record_path)) {
    return refused(kLinkedStoreFileText);
  }
  auto text = read_regular_file_capped(record_path, kMaxQuarantineRecordBytes);
  if (!text) return refused("Karantina kaydı bulunamadı (" + digest + ").");
  auto record = parse_quarantine_record(*text);
  if (!record) return refused(record.error());

  const TaskPathCheck checked = check_task_path(record->original_path, CriticalPaths::refused);
  if (checked.verdict != TaskPathVerdict::allowed) return refused(kUnsafeTargetText);
  const fs::path target = checked.path;
  if (path_has_symlink_component(target) || path_has_symlink_component(target.parent_path())) {
    return refused(kLinkedTargetText);
  }
  struct stat stored {};
  if (::lstat(content.c_str(), &stored) != 0) return refused(kMissingContentText);
  auto opened = open_stored_content(content, stored);
  if (!opened) return refused(opened.error().message);
  const int fd = opened->get();

  ::fchmod(fd, kRestoredMode);
  if (target.has_parent_path()) {
    // A directory that could not be made fails the rename and the write below, which
    // report it.
    (void)create_directories_without_links(target.parent_path());
  }
  std::error_code ec;
  fs::rename(content, target, ec);
  if (ec) {
    if (auto copied = copy_beside_target(fd, target); !copied) {
      ::fchmod(fd, kStoredMode);
      return refused(copied.error().message);
    }
    fs::remove(content, ec);
  }
  fs::remove(record_path, ec);
  return json_reply(true, json::Value{{"original_path", record->original_path}, {"restored", true}, {"sha256", digest}});
}

ActionResult run_restore_quarantine_action(const Payload& payload) {
  return restore_from_store(quarantine_dir_path(), payload_string(payload, "sha256").value_or(""));
}

}  // namespace tarvexo::detection
