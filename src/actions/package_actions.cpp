#include "actions/package_actions.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "host/command_runner.hpp"
#include "foundation/encoding.hpp"
#include "foundation/shared_checks.hpp"
#include "foundation/text.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kInvalidService = "Geçersiz servis adı veya eylem.";
constexpr std::string_view kInvalidPackageId = "Geçersiz paket kimliği (package_id).";
constexpr std::string_view kPackageTimeout = "Paket işlemi 240 saniye zaman aşımına uğradı.";
constexpr std::string_view kUpgradeTimeout = "Paket güncellemesi 240 saniye zaman aşımına uğradı.";
constexpr std::string_view kScanTimeout = "Paket taraması 120 saniye zaman aşımına uğradı.";
// The tool exits 100 when it lists updates: that is an answer, so the scanning form
// runs only when the cached listing truly failed. Either way one form's listing is
// printed, never both, with that form's status.
constexpr std::string_view kUpdateListScript =
    "listing=$(softwareupdate -l --no-scan 2>/dev/null); status=$?; "
    "case $status in 0|100) printf '%s\\n' \"$listing\"; exit $status ;; esac; "
    "softwareupdate -l 2>/dev/null";
constexpr std::string_view kScanFailedPrefix = "Güncelleme taraması başarısız: ";
constexpr std::string_view kUninstallPayloadMissing = "Uygulama kaldırma yükü eksik.";
constexpr std::string_view kMsiWindowsOnly = "MSI kaldırma yalnızca Windows cihazlarda desteklenir.";
constexpr std::string_view kInvalidProductCode = "Geçersiz MSI ProductCode GUID değeri.";
constexpr std::string_view kLinuxPackageOnly = "Bu paket türü yalnızca Linux cihazlarda kaldırılabilir.";
constexpr std::string_view kNoUninstaller = "Bu uygulama türü için otomatik kaldırma yapılandırılmamış.";
constexpr std::string_view kRollbackWindowsOnly =
    "Windows KB geri alma yalnızca Windows cihazlarda desteklenir.";
constexpr std::string_view kSysmonText =
    "macOS sistemlerde Tarvexo yerleşik Unified Log ve BSM telemetrisini kullanır.";

constexpr std::size_t kGuidBytes = 38;
constexpr std::array<std::size_t, 6> kGuidFramePositions = {0, 9, 14, 19, 24, 37};

constexpr std::array<std::string_view, 5> kListingHeaderPrefixes = {
    "Listing", "Software Update Tool", "Finding ", "S |", "--"};

bool is_package_id_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

bool is_kb_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

ActionResult brew(std::string_view verb, const Payload& payload) {
  const std::string package_id = payload_text(payload, "package_id").value_or("");
  if (!is_valid_package_id(package_id)) return refused(kInvalidPackageId);
  return command_result(run_command_with_timeout(
      Command{.program = "brew", .args = {std::string(verb), package_id}}, kPackageLimitSecs, kPackageTimeout));
}

// One listing line as an update entry, or none for a line the rules skip.
std::optional<json::Value> update_entry(std::string_view raw_line) {
  if (raw_line.ends_with('\r')) raw_line.remove_suffix(1);
  const std::string_view line = trim(raw_line);
  if (line.empty()) return std::nullopt;
  for (std::string_view prefix : kListingHeaderPrefixes) {
    if (line.starts_with(prefix)) return std::nullopt;
  }
  std::string_view token = line.substr(0, line.find_first_of("/ "));
  while (token.starts_with('*')) token.remove_prefix(1);
  token = trim(token);
  std::string kb;
  for (char c : token) {
    if (kb.size() == kMaxUpdateKbChars) break;
    if (is_kb_char(c)) kb += c;
  }
  if (kb.empty()) return std::nullopt;
  return json::Value{{"kb", kb},
                     {"title", std::string(truncate_scalars(line, kMaxUpdateTitleScalars))},
                     {"severity", ""},
                     {"category", "OS Package"},
                     {"size_mb", 0.0},
                     {"reboot", false}};
}

}  // namespace

bool is_valid_package_id(std::string_view package_id) {
  const std::string_view id = trim(package_id);
  return id.size() >= kMinPackageIdBytes && id.size() <= kMaxPackageIdBytes && !id.starts_with('-') &&
         std::ranges::all_of(id, is_package_id_char);
}

std::optional<std::size_t> find_non_hex_in_guid(std::string_view code) {
  for (std::size_t position = 0; position < code.size(); ++position) {
    if (std::ranges::find(kGuidFramePositions, position) != kGuidFramePositions.end()) continue;
    if (!is_hex_digit(code[position])) return position;
  }
  return std::nullopt;
}

bool is_valid_msi_product_code(std::string_view code) {
  const std::string_view text = trim(code);
  if (text.size() != kGuidBytes || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t dash : {9, 14, 19, 24}) {
    if (text[dash] != '-') return false;
  }
  return !find_non_hex_in_guid(text).has_value();
}

json::Value parse_software_update_list(std::string_view listing) {
  json::Value updates = json::Value::array();
  std::string_view rest = listing;
  while (!rest.empty() && updates.size() < kMaxUpdateEntries) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (auto entry = update_entry(line)) updates.push_back(std::move(*entry));
  }
  const std::size_t total = updates.size();
  return json::Value{{"total", total}, {"updates", std::move(updates)}};
}

ActionResult service_action(const Payload& payload) {
  const std::string name = payload_text(payload, "name").value_or("");
  const std::string action = payload_text(payload, "action").value_or("");
  const bool known_action = action == "start" || action == "stop" || action == "restart";
  if (!is_manageable_account_name(name) || !known_action) return refused(kInvalidService);
  const std::string target = "system/" + name;
  const Command command = action == "stop"
                              ? Command{.program = "launchctl", .args = {"kill", "SIGTERM", target}}
                              : Command{.program = "launchctl", .args = {"kickstart", "-k", target}};
  const CollectedRun run = run_awaited_command(command);
  if (!run.started) return ActionResult{false, "launchctl çalıştırılamadı: " + run.start_error};
  if (!run.succeeded()) {
    return ActionResult{false, "launchctl başarısız (" + name + "): " + error_output_text(run)};
  }
  return ActionResult{true, "macOS launchd servis işlemi tamamlandı: " + name + " (" + action + ")."};
}

ActionResult winget_install(const Payload& payload) { return brew("install", payload); }

ActionResult winget_uninstall(const Payload& payload) { return brew("uninstall", payload); }

ActionResult install_all_software_updates(const Payload&) {
  return command_result(run_command_with_timeout(
      Command{.program = "sh", .args = {"-c", "softwareupdate -i -a"}}, kPackageLimitSecs, kUpgradeTimeout));
}

// The runner's sentence for a silent command is no listing line: a scan that printed
// nothing has found nothing.
ActionResult windows_update_scan(const Payload&) {
  const CommandOutput output = run_command_with_timeout(
      Command{.program = "sh",
              .args = {"-c", std::string(kUpdateListScript)}},
      kUpdateScanLimitSecs, kScanTimeout);
  const bool listed = output.exited_normally &&
                      (output.exit_code == 0 || output.exit_code == kUpdatesAvailableExitCode);
  if (!listed) return ActionResult{false, std::string(kScanFailedPrefix) + output.text};
  const std::string_view listing = is_empty_output_sentence(output) ? std::string_view{} : output.text;
  return json_reply(true, parse_software_update_list(listing));
}

ActionResult windows_update_rollback(const Payload&) { return refused(kRollbackWindowsOnly); }

ActionResult uninstall_catalog_app(const Payload& payload) {
  if (!payload) return refused(kUninstallPayloadMissing);
  const std::string type = ascii_lowercase(payload_text(payload, "installer_type").value_or(""));
  if (type == "winget") return winget_uninstall(payload);
  if (type == "msi") {
    const bool valid = is_valid_msi_product_code(payload_text(payload, "product_code").value_or(""));
    return refused(valid ? kMsiWindowsOnly : kInvalidProductCode);
  }
  if (type == "deb" || type == "rpm") {
    const bool valid = is_valid_package_id(payload_text(payload, "package_id").value_or(""));
    return refused(valid ? kLinuxPackageOnly : kInvalidPackageId);
  }
  return refused(kNoUninstaller);
}

ActionResult install_sysmon(const Payload&) { return ActionResult{true, std::string(kSysmonText)}; }

}  // namespace tarvexo::actions
