#include "host/settings_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "foundation/crypto.hpp"
#include "host/files.hpp"
#include "foundation/json.hpp"

namespace tarvexo {
namespace fs = std::filesystem;
namespace {

// Lock order: settings_writers_mutex, then the lock file of DirectoryLock. The mutex
// is needed besides the lock because a lock taken twice in one process through two
// descriptors would block itself.
std::mutex& settings_writers_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The lock file that writers of the settings files in one directory take in turn.
// Locking a file of its own rather than the settings file survives the rename that
// replaces the settings file. It is not the directory itself that is locked: any
// local user may open a directory, and so could hold its lock and stall every
// writer; the lock file is ours alone (mode 0600), so nobody else can open it.
constexpr std::string_view kSettingsLockName = ".settings.lock";

class DirectoryLock {
 public:
  static Result<DirectoryLock> take(const fs::path& dir) {
    const fs::path lock_path = dir / kSettingsLockName;
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.is_open()) return fail("cannot open " + lock_path.string() + ": " + errno_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      return fail("cannot open " + lock_path.string() + ": " + errno_text(errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
      return fail("cannot lock " + dir.string() + ": " + lock_path.string() +
                  " is not a private file of this user");
    }
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail("cannot lock " + dir.string() + ": " + errno_text(errno));
    return DirectoryLock(std::move(fd));
  }

 private:
  explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

void wipe_string_members(json::Value& document) {
  if (!document.is_object()) return;
  for (auto& [key, value] : document.items()) {
    if (value.is_string()) secure_wipe(value.get_ref<std::string&>());
  }
}

// The current document, or an empty object when the file is missing or does not
// hold a JSON object (invalid JSON included). Only a failed read is an error.
Result<json::Value> read_current_document(const fs::path& path) {
  auto text = read_file_if_present(path, kUncappedSize);
  if (!text) return fail("cannot read " + path.string() + ": " + text.error().message);
  if (!*text) return json::Value::object();
  auto parsed = json::parse(**text);
  secure_wipe(**text);
  if (!parsed || !parsed->is_object()) {
    if (parsed) wipe_string_members(*parsed);
    return json::Value::object();
  }
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> read_settings_file_value(const fs::path& path, std::string_view key) {
  auto document = read_current_document(path);
  if (!document) return std::nullopt;
  std::optional<std::string> found;
  auto it = document->find(key);
  if (it != document->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    found = it->get<std::string>();
  }
  wipe_string_members(*document);
  return found;
}

Result<void> update_settings_file(const fs::path& path, std::span<const SettingPair> pairs) {
  if (pairs.empty()) return fail("no settings to write");
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();

  std::lock_guard writers(settings_writers_mutex());
  if (path_has_symlink_component(dir)) return fail(ErrorKind::link_refused, std::string(kLinkRefused));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  auto lock = DirectoryLock::take(dir);
  if (!lock) return fail(std::move(lock.error()));

  auto document = read_current_document(path);
  if (!document) return fail(std::move(document.error()));
  for (const SettingPair& pair : pairs) (*document)[std::string(pair.key)] = std::string(pair.value);
  std::string text = json::dump_pretty(*document);
  wipe_string_members(*document);

  auto written = write_file_atomic(path, text, {.create_directories = false});
  secure_wipe(text);
  if (!written) return fail("cannot write " + path.string() + ": " + written.error().message);
  return {};
}

}  // namespace tarvexo
