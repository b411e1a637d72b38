#include "delivery/install_tasks.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "host/command_runner.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"

namespace tarvexo::delivery {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 6> kCatalogInstallerTypes = {"winget", "msi", "exe", "pkg", "deb", "rpm"};
constexpr std::array<std::string_view, 4> kPatchTypes = {"msu", "cab", "deb", "rpm"};
constexpr std::string_view kForbiddenArgChars = "$&();<>`|\x7f";
constexpr std::string_view kPatchUrlScheme = "https://";
constexpr std::size_t kMinPatchUrlBytes = 8;
constexpr std::size_t kMaxPatchUrlBytes = 500;

ActionResult refused(std::string_view message) { return ActionResult{false, std::string(message)}; }

// A string member trimmed; empty when absent, not a string or the payload is no object.
std::string payload_text(const std::optional<json::Value>& payload, std::string_view key) {
  if (!payload || !payload->is_object()) return {};
  const json::Value* value = json::find_member(*payload, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trim(value->get_ref<const std::string&>()));
}

bool payload_flag(const std::optional<json::Value>& payload, std::string_view key) {
  if (!payload || !payload->is_object()) return false;
  const json::Value* value = json::find_member(*payload, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<json::Value> payload_member(const std::optional<json::Value>& payload, std::string_view key) {
  if (!payload || !payload->is_object()) return std::nullopt;
  const json::Value* value = json::find_member(*payload, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

bool is_one_of(std::string_view value, std::span<const std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

bool is_forbidden_arg_char(char c) {
  return static_cast<unsigned char>(c) < 0x20 || kForbiddenArgChars.contains(c);
}

bool is_kb_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

void remove_work_dir(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

asio::awaitable<Result<DetectionOutcome>> evaluate_on_pool(const std::optional<json::Value>& rule,
                                                           const InstalledAppSource& installed_apps) {
  auto job = [rule, installed_apps] { return evaluate_detection_rule(rule, installed_apps); };
  co_return co_await run_blocking(std::move(job));
}

// The install step of a package that has to be fetched first; the work directory is
// gone when it returns.
asio::awaitable<ActionResult> fetch_and_install(SharedHttpClient client, const std::optional<json::Value>& payload,
                                                std::string installer_type, std::vector<std::string> arguments,
                                                const FetchEnvironment& fetch_environment) {
  Result<FetchedPackage> fetched = co_await fetch_package(
      std::move(client), payload_text(payload, "url"), payload_text(payload, "sha256"),
      "package." + installer_type, "Paket", payload, fetch_environment);
  if (!fetched) co_return refused(fetched.error().message);
  auto job = [installer_type, path = fetched->file_path, arguments = std::move(arguments)] {
    return run_package_installer(installer_type, path, arguments);
  };
  Result<ActionResult> installed = co_await run_blocking(std::move(job));
  remove_work_dir(fetched->work_dir);
  if (!installed) co_return refused("Paket kurulum iş parçacığı başarısız.");
  if (installed->ok) installed->message = append_package_source_note(installed->message, fetched->source);
  co_return *installed;
}

asio::awaitable<ActionResult> winget_on_pool(const std::optional<json::Value>& payload,
                                             const InstallTaskEnvironment& environment) {
  if (!environment.winget_install) co_return refused(kPackageTypeUnsupported);
  auto job = [payload, install = environment.winget_install] { return install(payload); };
  Result<ActionResult> installed = co_await run_blocking(std::move(job));
  if (!installed) co_return refused("Winget kurulum iş parçacığı başarısız.");
  co_return *installed;
}

// Runs an installer job that cannot succeed here (MSI, patches) after the fetch, and
// drops the work directory.
template <class Job>
asio::awaitable<ActionResult> run_fetched_installer(const FetchedPackage& fetched, Job job,
                                                    std::string_view job_failure) {
  Result<ActionResult> installed = co_await run_blocking(std::move(job));
  remove_work_dir(fetched.work_dir);
  if (!installed) co_return refused(job_failure);
  if (installed->ok) installed->message = append_package_source_note(installed->message, fetched.source);
  co_return *installed;
}

}  // namespace

InstallTaskEnvironment default_install_task_environment() { return InstallTaskEnvironment{}; }

Result<std::vector<std::string>> parse_silent_install_args(std::string_view text) {
  text = trim(text);
  std::vector<std::string> arguments;
  if (text.empty()) return arguments;
  if (text.size() > kMaxSilentArgsBytes) return fail("Sessiz kurulum argümanları 256 karakteri aşamaz.");
  if (std::ranges::any_of(text, is_forbidden_arg_char)) {
    return fail("Sessiz kurulum argümanları yasaklı karakter içeriyor.");
  }
  std::string current;
  bool started = false;
  bool quoted = false;
  auto end_argument = [&]() -> Result<void> {
    if (!started) return {};
    if (current.empty()) return fail("Boş tırnaklı kurulum argümanı geçersiz.");
    arguments.push_back(std::move(current));
    current.clear();
    started = false;
    if (arguments.size() > kMaxSilentArgs) return fail("En fazla 16 sessiz kurulum argümanı belirtilebilir.");
    return {};
  };
  for (const char c : text) {
    if (c == ' ' && !quoted) {
      if (auto ended = end_argument(); !ended) return fail(ended.error());
    } else if (c == '"') {
      started = true;
      quoted = !quoted;
    } else {
      started = true;
      current.push_back(c);
    }
  }
  if (quoted) return fail("Sessiz kurulum argümanlarında kapanmamış tırnak var.");
  if (auto ended = end_argument(); !ended) return fail(ended.error());
  return arguments;
}

ActionResult run_package_installer(std::string_view installer_type, const fs::path& path,
                                   const std::vector<std::string>& /*arguments: not used by installer(8)*/) {
  if (ascii_lowercase(trim(installer_type)) != "pkg") return refused(kPackageTypeUnsupported);
  Command command{.program = "installer", .args = {"-pkg", path.string(), "-target", "/"}};
  const CommandOutput output =
      run_command_with_timeout(command, kPkgInstallerLimitSecs, "PKG kurulumu 600 saniye zaman aşımına uğradı.");
  return ActionResult{output.exited_normally && output.exit_code == 0, output.text};
}

ActionResult run_msi_installer(const fs::path& /*path*/) { return refused(kMsiWindowsOnly); }

ActionResult run_offline_patch_installer(const fs::path& path, std::string_view /*kb*/,
                                         std::string_view /*patch_type*/) {
  if (path_has_symlink_component(path)) return refused("Yama dosyası üzerinde sembolik bağlantı reddedildi.");
  return refused(kPatchUnsupported);
}

asio::awaitable<ActionResult> run_catalog_app_task_in(SharedHttpClient client, std::optional<json::Value> payload,
                                                   InstallTaskEnvironment environment) {
  if (!payload) co_return refused(kCatalogPayloadMissing);
  const std::string installer_type = ascii_lowercase(payload_text(payload, "installer_type"));
  if (!is_one_of(installer_type, kCatalogInstallerTypes)) co_return refused("Desteklenmeyen katalog kurulum türü.");
  const bool force_reinstall = payload_flag(payload, "force_reinstall");
  Result<std::vector<std::string>> arguments = parse_silent_install_args(payload_text(payload, "silent_args"));
  if (!arguments) co_return refused(arguments.error().message);
  const std::optional<json::Value> rule = payload_member(payload, "detection_rule");

  if (!force_reinstall) {
    Result<DetectionOutcome> before = co_await evaluate_on_pool(rule, environment.installed_apps);
    if (!before) co_return refused("Tespit kuralı çalıştırılamadı.");
    if (before->kind == DetectionKind::Detected) co_return ActionResult{true, "Zaten kurulu: " + before->text};
    if (before->kind == DetectionKind::InvalidRule) co_return refused(before->text);
  }

  ActionResult installed = installer_type == "winget"
                               ? co_await winget_on_pool(payload, environment)
                               : co_await fetch_and_install(client, payload, installer_type, std::move(*arguments),
                                                            environment.fetch);
  if (!installed.ok || !rule) co_return installed;

  Result<DetectionOutcome> after = co_await evaluate_on_pool(rule, environment.installed_apps);
  if (after && after->kind == DetectionKind::NotDetected) {
    co_return refused("Kurulum çalıştırıldı ancak tespit kuralı doğrulanamadı (" + after->text + ").");
  }
  co_return installed;
}

asio::awaitable<ActionResult> run_msi_url_task(SharedHttpClient client, std::optional<json::Value> payload) {
  co_return co_await run_msi_url_task_in(std::move(client), std::move(payload), default_install_task_environment());
}

asio::awaitable<ActionResult> run_msi_url_task_in(SharedHttpClient client, std::optional<json::Value> payload,
                                               InstallTaskEnvironment environment) {
  if (!payload) co_return refused(kMsiPayloadMissing);
  Result<FetchedPackage> fetched =
      co_await fetch_package(std::move(client), payload_text(payload, "url"), payload_text(payload, "sha256"),
                             "package.msi", "MSI", payload, environment.fetch);
  if (!fetched) co_return refused(fetched.error().message);
  auto job = [path = fetched->file_path] { return run_msi_installer(path); };
  co_return co_await run_fetched_installer(*fetched, std::move(job), "MSI kurulum iş parçacığı başarısız.");
}

asio::awaitable<ActionResult> run_offline_patch_task(SharedHttpClient client, std::optional<json::Value> payload) {
  co_return co_await run_offline_patch_task_in(std::move(client), std::move(payload), default_install_task_environment());
}

asio::awaitable<ActionResult> run_offline_patch_task_in(SharedHttpClient client, std::optional<json::Value> payload,
                                                     InstallTaskEnvironment environment) {
  if (!payload) co_return refused(kPatchPayloadMissing);
  const std::string kb = payload_text(payload, "kb");
  if (kb.empty() || kb.size() > kMaxPatchKbBytes || !std::ranges::all_of(kb, is_kb_char)) {
    co_return refused("Geçersiz KB / yama kimliği.");
  }
  const std::string patch_type = ascii_lowercase(payload_text(payload, "package_type"));
  if (!is_one_of(patch_type, kPatchTypes)) co_return refused("Desteklenmeyen yerel yama türü (msu/cab/deb/rpm olmalı).");
  const std::string url = payload_text(payload, "url");
  if (url.size() < kMinPatchUrlBytes || url.size() > kMaxPatchUrlBytes || !url.starts_with(kPatchUrlScheme)) {
    co_return refused("Yalnızca HTTPS yerel depo URL adresi kabul edilir.");
  }
  const std::string sha256 = ascii_lowercase(payload_text(payload, "sha256"));
  if (!is_sha256_hex(sha256)) co_return refused("64 karakterli SHA-256 doğrulama özeti eksik veya geçersiz.");
  Result<FetchedPackage> fetched = co_await fetch_package(std::move(client), url, sha256,
                                                          kb + "." + patch_type, "Yama paketi",
                                                          payload, environment.fetch);
  if (!fetched) co_return refused(fetched.error().message);
  auto job = [path = fetched->file_path, kb, patch_type] { return run_offline_patch_installer(path, kb, patch_type); };
  co_return co_await run_fetched_installer(*fetched, std::move(job), "Çevrimdışı yama kurulum iş parçacığı başarısız.");
}

}  // namespace tarvexo::delivery
