#include "actions/command_actions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "host/command_runner.hpp"
#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"
#include "platform/temp_directory.hpp"

namespace tarvexo::actions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScriptPayloadMissing = "Betik yükü eksik.";
constexpr std::string_view kUnsupportedShell = "Desteklenmeyen betik kabuğu (powershell veya bash olmalı).";
constexpr std::string_view kScriptMissing = "Betik içeriği eksik.";
constexpr std::string_view kScriptSize = "Betik boyutu 1 byte ile 16 KB arasında olmalıdır.";
constexpr std::string_view kDigestInvalid = "Betik SHA-256 doğrulama özeti geçersiz.";
constexpr std::string_view kDigestMismatch = "Betik SHA-256 bütünlük doğrulaması başarısız.";
constexpr std::string_view kTempDirLinked =
    "Geçici dizin sembolik bağ / reparse noktası nedeniyle reddedildi.";
constexpr std::string_view kScriptDirLinked = "Geçici betik dizini sembolik bağ nedeniyle reddedildi.";
constexpr std::string_view kScriptTimeout =
    "Betik 120 saniye içinde tamamlanmadığı için güvenlik amacıyla sonlandırıldı.";
constexpr std::string_view kCommandLineLength = "Komut 1 ile 2000 karakter arasında olmalıdır.";
constexpr std::string_view kCommandLineTimeout =
    "Backstage komutu 30 saniye içinde tamamlanmadığı için sonlandırıldı.";
constexpr std::string_view kEventLogTimeout = "Olay günlüğü zaman aşımına uğradı.";

constexpr std::size_t kScriptDirRandomBytes = 16;

fs::path fresh_script_dir_path(const fs::path& temp_dir) {
  std::array<std::uint8_t, kScriptDirRandomBytes> random{};
  random_bytes(random);
  return temp_dir / (std::string(kScriptDirPrefix) + hex_encode(random));
}

// Removes the script directory with everything in it however the run ends.
class ScriptDir {
 public:
  explicit ScriptDir(fs::path path) : path_(std::move(path)) {}
  ~ScriptDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A new file only: never one that exists, never through a link.
Result<void> write_new_script_file(const fs::path& path, std::string_view script) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_open()) return fail(errno_text(errno));
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno_text(errno));
  if (auto written = write_all(fd.get(), script); !written) return written;
  if (fd.close() != 0) return fail(errno_text(errno));
  return {};
}

// What bash will read is what the task declared: the file is read back through no
// link and its digest compared once more.
bool script_file_holds(const fs::path& path, std::string_view expected_digest) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return false;
  std::string bytes;
  std::array<char, 4096> buffer{};
  while (bytes.size() <= kMaxScriptBytes) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes.size() <= kMaxScriptBytes && sha256_hex(bytes) == expected_digest;
}

ActionResult run_bash_script(std::string_view script, const std::string& digest) {
  const fs::path temp_dir = platform::temp_directory();
  if (path_has_symlink_component(temp_dir)) return refused(kTempDirLinked);

  const fs::path dir_path = fresh_script_dir_path(temp_dir);
  if (::mkdir(dir_path.c_str(), 0700) != 0) {
    return ActionResult{false, "Geçici betik dizini oluşturulamadı: " + errno_text(errno)};
  }
  ScriptDir dir(dir_path);
  (void)::chmod(dir.path().c_str(), 0700);
  if (path_has_symlink_component(dir.path())) return refused(kScriptDirLinked);

  const fs::path script_path = dir.path() / kScriptFileName;
  if (auto written = write_new_script_file(script_path, script); !written) {
    return ActionResult{false, "Geçici betik dosyası oluşturulamadı: " + written.error().message};
  }
  if (!script_file_holds(script_path, digest)) return refused(kDigestMismatch);

  return command_result(run_command_with_timeout(Command{.program = "bash", .args = {script_path.string()}},
                                                 kScriptLimitSecs, kScriptTimeout));
}

}  // namespace

ActionResult run_script(const Payload& payload) {
  if (!payload) return refused(kScriptPayloadMissing);
  const auto shell = payload_text(payload, "shell");
  if (shell != "bash" && shell != "powershell") return refused(kUnsupportedShell);
  const auto script = payload_string(payload, "script");
  if (!script) return refused(kScriptMissing);
  if (script->size() > kMaxScriptBytes || trim(*script).empty()) return refused(kScriptSize);
  const std::string declared = payload_text(payload, "sha256").value_or("");
  if (!is_sha256_digits(declared, HexLetters::either_case)) return refused(kDigestInvalid);
  const std::string digest = sha256_hex(*script);
  if (!equals_ignore_ascii_case(digest, declared)) return refused(kDigestMismatch);
  if (*shell != "bash") {
    return ActionResult{false, "Bu işletim sistemi '" + *shell + "' betiğini çalıştırmayı desteklemiyor."};
  }
  return run_bash_script(*script, digest);
}

ActionResult backstage_cmd(const Payload& payload) {
  const std::string command_line = payload_text(payload, "cmd").value_or("");
  const std::size_t length = count_scalars(command_line);
  if (length == 0 || length > kMaxCommandLineScalars) return refused(kCommandLineLength);
  return command_result(run_command_with_timeout(Command{.program = "sh", .args = {"-c", command_line}},
                                                 kCommandLineLimitSecs, kCommandLineTimeout));
}

ActionResult backstage_eventlog(const Payload&) {
  return command_result(run_command_with_timeout(
      Command{.program = "journalctl", .args = {"-p", "warning", "-n", "25", "--no-pager"}},
      kEventLogLimitSecs, kEventLogTimeout));
}

}  // namespace tarvexo::actions
