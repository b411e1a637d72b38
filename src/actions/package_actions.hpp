#pragma once
// Services, packages and system updates: launchd services, Homebrew packages, the
// system's software updates, and the answers to package kinds a Mac cannot serve.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::actions {

inline constexpr std::size_t kMinPackageIdBytes = 2;
inline constexpr std::size_t kMaxPackageIdBytes = 120;
inline constexpr std::uint64_t kPackageLimitSecs = 240;
inline constexpr std::uint64_t kUpdateScanLimitSecs = 120;
inline constexpr std::size_t kMaxUpdateEntries = 40;
inline constexpr std::size_t kMaxUpdateKbChars = 48;
inline constexpr std::size_t kMaxUpdateTitleScalars = 80;
// The listing tool's "updates are available" status counts as a finished scan.
inline constexpr int kUpdatesAvailableExitCode = 100;

// After trimming: 2 to 120 bytes of ASCII letters, digits, "+", "-", ".", "_", not
// starting with "-".
bool is_valid_package_id(std::string_view package_id);

// The first position of `code` outside the brace and dash positions of a braced GUID
// (0, 9, 14, 19, 24, 37) that holds no hexadecimal digit.
std::optional<std::size_t> find_non_hex_in_guid(std::string_view code);
// After trimming: a braced GUID of 38 bytes with hexadecimal digits of either case.
bool is_valid_msi_product_code(std::string_view code);

// The update listing record: `total` and at most 40 `updates`.
json::Value parse_software_update_list(std::string_view listing);

ActionResult service_action(const Payload& payload);
ActionResult winget_install(const Payload& payload);
ActionResult winget_uninstall(const Payload& payload);
// `winget_upgrade_all` and `windows_update_install`.
ActionResult install_all_software_updates(const Payload& payload);
ActionResult windows_update_scan(const Payload& payload);
ActionResult windows_update_rollback(const Payload& payload);
ActionResult uninstall_catalog_app(const Payload& payload);
ActionResult install_sysmon(const Payload& payload);

}  // namespace tarvexo::actions
