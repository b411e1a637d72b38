#pragma once
// The Mac's inventory for the full report: hardware identity, security posture,
// compliance results and score, installed software, the file-integrity snapshot and
// the security snapshot. Fields that this platform never fills are kept so that the
// report knows every key it may carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "detection/fim/fim_entry.hpp"
#include "foundation/json.hpp"
#include "inventory/inventory_settings.hpp"
#include "inventory/sca/sca_result.hpp"
#include "inventory/security_snapshot.hpp"

namespace tarvexo::inventory {

inline constexpr std::size_t kMaxInstalledApps = 4000;
inline constexpr std::size_t kMaxAppNameChars = 120;
inline constexpr std::size_t kMaxAppVersionChars = 64;
inline constexpr std::size_t kMaxPlistValueChars = 120;
inline constexpr std::size_t kMaxSerialChars = 120;
inline constexpr std::size_t kMaxModelChars = 120;
inline constexpr std::size_t kMaxOsBuildChars = 64;
// An Info.plist larger than this counts as unreadable.
inline constexpr std::uint64_t kMaxInfoPlistBytes = 1 << 20;

struct HardwareInfo {
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> motherboard;
  std::optional<std::string> bios_version;
  std::optional<std::string> os_build;
  std::vector<std::string> gpus;
  std::vector<std::string> ram_slots;

  static constexpr auto json_fields() {
    using H = HardwareInfo;
    return std::tuple{json::omit_absent("manufacturer", &H::manufacturer),
                      json::omit_absent("model", &H::model),
                      json::omit_absent("serial", &H::serial),
                      json::omit_absent("motherboard", &H::motherboard),
                      json::omit_absent("bios_version", &H::bios_version),
                      json::omit_absent("os_build", &H::os_build),
                      json::omit_empty("gpus", &H::gpus),
                      json::omit_empty("ram_slots", &H::ram_slots)};
  }
  bool operator==(const HardwareInfo&) const = default;
};

struct SecurityPosture {
  std::optional<bool> defender_enabled;
  std::optional<std::string> antivirus;
  std::optional<bool> firewall_enabled;
  std::optional<std::string> bitlocker_status;
  std::optional<std::uint32_t> pending_updates;
  std::optional<bool> reboot_required;

  static constexpr auto json_fields() {
    using S = SecurityPosture;
    return std::tuple{json::omit_absent("defender_enabled", &S::defender_enabled),
                      json::omit_absent("antivirus", &S::antivirus),
                      json::omit_absent("firewall_enabled", &S::firewall_enabled),
                      json::omit_absent("bitlocker_status", &S::bitlocker_status),
                      json::omit_absent("pending_updates", &S::pending_updates),
                      json::omit_absent("reboot_required", &S::reboot_required)};
  }
  bool operator==(const SecurityPosture&) const = default;
};

struct BackupStatus {
  std::optional<std::string> provider;
  std::string state;
  std::optional<std::string> last_ok_at;
  std::optional<std::string> detail;

  static constexpr auto json_fields() {
    using B = BackupStatus;
    return std::tuple{json::omit_absent("provider", &B::provider),
                      json::required("state", &B::state),
                      json::omit_absent("last_ok_at", &B::last_ok_at),
                      json::omit_absent("detail", &B::detail)};
  }
  bool operator==(const BackupStatus&) const = default;
};

struct InstalledApp {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> publisher;
  std::optional<std::string> install_date;

  static constexpr auto json_fields() {
    using A = InstalledApp;
    return std::tuple{json::required("name", &A::name),
                      json::omit_absent("version", &A::version),
                      json::omit_absent("publisher", &A::publisher),
                      json::omit_absent("install_date", &A::install_date)};
  }
  bool operator==(const InstalledApp&) const = default;
};

struct MacInventory {
  std::vector<InstalledApp> installed_apps;
  std::vector<detection::fim::FimEntry> fim_snapshot;
  std::vector<std::string> hotfixes;
  std::vector<sca::ScaCheckResult> sca_checks;
  std::optional<std::string> domain;
  std::optional<HardwareInfo> hardware;
  std::optional<std::string> smart_health;
  std::optional<BackupStatus> backup_status;
  // Reported as "extended_inventory".
  std::optional<SecuritySnapshot> security_snapshot;
  std::optional<SecurityPosture> security;
  std::optional<std::uint8_t> sca_score;
  std::optional<bool> domain_joined;
  bool operator==(const MacInventory&) const = default;
};

// Gathers the inventory: installed software, serial number, compliance rows and
// score with the posture drawn from them, model, kernel release, the file-integrity
// snapshot of the settings' scope and the security snapshot. Blocking; runs programs
// one at a time. Never fails: what cannot be read stays empty or absent.
MacInventory collect_macos_inventory(const InventorySettings& settings);

// Application bundles of /Applications, then package receipts, then Homebrew
// packages: at most 4000, one per (lower-cased name, lower-cased version), the first
// source to name a pair winning, in byte order of that pair.
std::vector<InstalledApp> list_installed_apps();

// The text of the first <string> element after "<key>KEY</key>" in an XML property
// list, trimmed and cut to 120 characters; none when missing or empty. The element
// right after the key is not checked to be that string.
std::optional<std::string> read_plist_string(std::string_view plist_text, std::string_view key);

// The serial number from `ioreg -rd1 -c IOPlatformExpertDevice` output.
std::optional<std::string> parse_platform_serial(std::string_view ioreg_text);

}  // namespace tarvexo::inventory
