#include "inventory/mac_inventory.hpp"

#include <map>
#include <utility>

#include "detection/fim/fim_snapshot.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"
#include "inventory/binary_plist.hpp"
#include "inventory/directory_listing.hpp"
#include "inventory/output_lines.hpp"
#include "inventory/probe_runner.hpp"
#include "inventory/sca/sca_checks.hpp"
#include "inventory/sca/sca_result.hpp"
#include "platform/system_root.hpp"
#include "platform/system_values.hpp"

namespace tarvexo::inventory {
namespace fs = std::filesystem;
namespace {

const std::vector<std::string> kSerialProbe = {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
const std::vector<std::string> kModelProbe = {"sysctl", "-n", "hw.model"};
const std::vector<std::string> kReceiptsProbe = {"pkgutil", "--pkgs"};
const std::vector<std::string> kHomebrewProbe = {"brew", "list", "--versions"};
constexpr std::string_view kApplicationsDir = "/Applications";
constexpr std::string_view kBundleExtension = "app";
constexpr std::string_view kBundleVersionKey = "CFBundleShortVersionString";
constexpr std::string_view kBundleIdentifierKey = "CFBundleIdentifier";
constexpr std::string_view kSerialKey = "IOPlatformSerialNumber";
constexpr std::string_view kBundlePublisher = "macOS App";
constexpr std::string_view kReceiptsPublisher = "Apple pkgutil";
constexpr std::string_view kHomebrewPublisher = "Homebrew";
constexpr std::string_view kManufacturer = "Apple Inc.";
constexpr std::string_view kAntivirus = "Apple XProtect";
constexpr std::string_view kFileVaultCheck = "mac_filevault";
constexpr std::string_view kFirewallCheck = "mac_firewall";

using AppKey = std::pair<std::string, std::string>;
using AppMap = std::map<AppKey, InstalledApp>;

// The key is taken from the version as found; the stored version is cut after.
void insert_app(AppMap& apps, std::string name, std::optional<std::string> version,
                std::string_view publisher) {
  AppKey key{unicode_lowercase(name), unicode_lowercase(version.value_or(""))};
  if (apps.contains(key)) return;
  if (version) *version = first_chars(*version, kMaxAppVersionChars);
  apps.emplace(std::move(key), InstalledApp{.name = std::move(name),
                                            .version = std::move(version),
                                            .publisher = std::string(publisher),
                                            .install_date = std::nullopt});
}

// The bundle's name, when `file_name` is "NAME.app" with a non-empty NAME.
std::optional<std::string_view> bundle_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot + 1) != kBundleExtension) return std::nullopt;
  return file_name.substr(0, dot);
}

struct BundleValues {
  std::optional<std::string> version;
  std::optional<std::string> identifier;
};

std::optional<std::string> cleaned_plist_value(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  return absent_if_empty(first_chars(trim(*raw), kMaxPlistValueChars));
}

// Binary property lists are read too: without their version, detection rules that
// ask for a minimum version would never find the application.
BundleValues read_bundle_values(const fs::path& bundle) {
  auto bytes = read_regular_file_capped(bundle / "Contents" / "Info.plist", kMaxInfoPlistBytes);
  if (!bytes) return {};
  if (bytes->starts_with(kBinaryPlistMagic)) {
    return {cleaned_plist_value(read_binary_plist_string(*bytes, kBundleVersionKey)),
            cleaned_plist_value(read_binary_plist_string(*bytes, kBundleIdentifierKey))};
  }
  if (!is_valid_utf8(*bytes)) return {};
  return {read_plist_string(*bytes, kBundleVersionKey),
          read_plist_string(*bytes, kBundleIdentifierKey)};
}

void add_application_bundles(AppMap& apps) {
  std::error_code error;
  const fs::path dir = platform::system_path(kApplicationsDir);
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string file_name = it->path().filename().native();
    if (auto name = bundle_name(file_name)) {
      BundleValues values = read_bundle_values(it->path());
      const std::string publisher = values.identifier.value_or(std::string(kBundlePublisher));
      insert_app(apps, decode_utf8_lossy(*name), std::move(values.version), publisher);
    }
    if (apps.size() >= kMaxInstalledApps) return;
  }
}

void add_package_receipts(AppMap& apps) {
  const ProbeOutput output = run_probe(kReceiptsProbe);
  if (!output.succeeded()) return;
  const std::string text = decode_utf8_lossy(output.stdout_bytes);
  for (std::string_view line : output_lines(text)) {
    if (apps.size() >= kMaxInstalledApps) return;
    std::string name = first_chars(trim(line), kMaxAppNameChars);
    if (!name.empty()) insert_app(apps, std::move(name), std::nullopt, kReceiptsPublisher);
  }
}

void add_homebrew_packages(AppMap& apps) {
  const ProbeOutput output = run_probe_as_program_owner(kHomebrewProbe);
  if (!output.succeeded()) return;
  const std::string text = decode_utf8_lossy(output.stdout_bytes);
  for (std::string_view line : output_lines(text)) {
    if (apps.size() >= kMaxInstalledApps) return;
    const auto pieces = whitespace_pieces(line);
    if (pieces.empty()) continue;
    std::optional<std::string> version;
    if (pieces.size() > 1) version = first_chars(trim(pieces[1]), kMaxAppVersionChars);
    std::string name = first_chars(trim(pieces[0]), kMaxAppNameChars);
    if (name.empty()) continue;
    insert_app(apps, std::move(name), std::move(version), kHomebrewPublisher);
  }
}

std::optional<std::string> read_model() {
  const ProbeOutput output = run_probe(kModelProbe);
  if (!output.succeeded()) return std::nullopt;
  return absent_if_empty(first_chars(trim(decode_utf8_lossy(output.stdout_bytes)), kMaxModelChars));
}

std::optional<std::string> read_os_build() {
  auto value = platform::read_system_value("kern.osrelease");
  if (!value) return std::nullopt;
  const std::string_view text = std::string_view(*value).substr(0, value->find('\0'));
  return absent_if_empty(first_chars(trim(decode_utf8_lossy(text)), kMaxOsBuildChars));
}

bool has_passing_row(const std::vector<sca::ScaCheckResult>& rows, std::string_view id) {
  return std::ranges::any_of(
      rows, [&](const sca::ScaCheckResult& row) { return row.id == id && row.status == "pass"; });
}

}  // namespace

std::optional<std::string> read_plist_string(std::string_view plist_text, std::string_view key) {
  const std::string key_element = "<key>" + std::string(key) + "</key>";
  const std::size_t key_at = plist_text.find(key_element);
  if (key_at == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  const std::size_t open = plist_text.find(kOpen, key_at + key_element.size());
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t value_at = open + kOpen.size();
  const std::size_t close = plist_text.find(kClose, value_at);
  if (close == std::string_view::npos) return std::nullopt;
  return absent_if_empty(
      first_chars(trim(plist_text.substr(value_at, close - value_at)), kMaxPlistValueChars));
}

std::optional<std::string> parse_platform_serial(std::string_view ioreg_text) {
  const std::string text = decode_utf8_lossy(ioreg_text);
  for (std::string_view line : output_lines(text)) {
    const std::size_t equals = line.find('=');
    if (line.find(kSerialKey) == std::string_view::npos || equals == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(equals + 1);
    value = trim(value.substr(0, value.find('=')));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    std::string serial = first_chars(trim(value), kMaxSerialChars);
    if (!serial.empty()) return serial;
  }
  return std::nullopt;
}

std::vector<InstalledApp> list_installed_apps() {
  AppMap apps;
  add_application_bundles(apps);
  if (apps.size() < kMaxInstalledApps) add_package_receipts(apps);
  if (apps.size() < kMaxInstalledApps) add_homebrew_packages(apps);
  std::vector<InstalledApp> list;
  list.reserve(apps.size());
  for (auto& [key, app] : apps) list.push_back(std::move(app));
  return list;
}

MacInventory collect_macos_inventory(const InventorySettings& settings) {
  MacInventory inventory;
  HardwareInfo hardware;
  SecurityPosture security;
  inventory.installed_apps = list_installed_apps();
  const ProbeOutput ioreg = run_probe(kSerialProbe);
  if (ioreg.succeeded()) hardware.serial = parse_platform_serial(ioreg.stdout_bytes);
  inventory.sca_checks = sca::run_sca_checks(settings.custom_sca_checks);
  inventory.sca_score = sca::compute_sca_score(inventory.sca_checks);
  security.bitlocker_status = has_passing_row(inventory.sca_checks, kFileVaultCheck) ? "on" : "off";
  security.firewall_enabled = has_passing_row(inventory.sca_checks, kFirewallCheck);
  hardware.manufacturer = std::string(kManufacturer);
  hardware.model = read_model();
  hardware.os_build = read_os_build();
  security.antivirus = std::string(kAntivirus);
  security.defender_enabled = true;
  security.reboot_required = false;
  inventory.fim_snapshot = detection::fim::collect_fim_snapshot(
      settings.fim_paths, settings.fim_ignore, settings.fim_nodiff, settings.fim_recursive,
      settings.fim_restrict);
  inventory.security_snapshot = collect_security_snapshot();
  inventory.hardware = std::move(hardware);
  inventory.security = std::move(security);
  return inventory;
}

}  // namespace tarvexo::inventory
