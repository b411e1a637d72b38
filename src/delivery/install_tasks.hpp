#pragma once
// The software install tasks: a catalogue application, an MSI package from a URL and
// an offline patch. Each takes the verified task payload and the portal session's
// HTTPS client and answers with an ok flag and a Turkish message.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/action_result.hpp"
#include "delivery/detection_rules.hpp"
#include "delivery/package_fetch.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::delivery {

inline constexpr std::string_view kCatalogPayloadMissing = "Katalog uygulama yükü eksik.";
inline constexpr std::string_view kPackageTypeUnsupported =
    "Bu paket türü mevcut işletim sisteminde desteklenmiyor.";
inline constexpr std::string_view kMsiPayloadMissing = "MSI yükü eksik.";
inline constexpr std::string_view kMsiWindowsOnly = "MSI kurulumu yalnızca Windows cihazlarda desteklenir.";
inline constexpr std::string_view kPatchPayloadMissing = "Çevrimdışı yama yükü eksik.";
inline constexpr std::string_view kPatchUnsupported = "Çevrimdışı yama paketi bu platformda desteklenmiyor.";

inline constexpr std::size_t kMaxSilentArgsBytes = 256;
inline constexpr std::size_t kMaxSilentArgs = 16;
inline constexpr std::size_t kMaxPatchKbBytes = 40;
inline constexpr std::uint64_t kPkgInstallerLimitSecs = 600;

// What the handlers use of the rest of the agent; tests replace the parts they fake.
struct InstallTaskEnvironment {
  FetchEnvironment fetch = default_fetch_environment();
  InstalledAppSource installed_apps = inventory::list_installed_apps;
  // The `winget_install` response action, which the task round hands in; none: the
  // "winget" type is refused.
  std::function<ActionResult(const std::optional<json::Value>& payload)> winget_install{};
};

// The machine's own, without a `winget_install`.
InstallTaskEnvironment default_install_task_environment();

// `install_catalog_app`. Installs only; uninstalls go to the action executor.
boost::asio::awaitable<ActionResult> run_catalog_app_task_in(
    SharedHttpClient client, std::optional<json::Value> payload, InstallTaskEnvironment environment);
// `install_msi_url`.
boost::asio::awaitable<ActionResult> run_msi_url_task(
    SharedHttpClient client, std::optional<json::Value> payload);
boost::asio::awaitable<ActionResult> run_msi_url_task_in(
    SharedHttpClient client, std::optional<json::Value> payload, InstallTaskEnvironment environment);
// `install_offline_patch`.
boost::asio::awaitable<ActionResult> run_offline_patch_task(
    SharedHttpClient client, std::optional<json::Value> payload);
boost::asio::awaitable<ActionResult> run_offline_patch_task_in(
    SharedHttpClient client, std::optional<json::Value> payload, InstallTaskEnvironment environment);

// Silent-install arguments: blanks separate, double quotation marks group (and are
// dropped); at most 256 bytes, 16 arguments, no shell metacharacter or control
// character. Not used on this platform, but checked for every installer type.
Result<std::vector<std::string>> parse_silent_install_args(std::string_view text);

// Runs `installer -pkg <path> -target /` for a pkg; other types are refused. Blocking.
ActionResult run_package_installer(std::string_view installer_type, const std::filesystem::path& path,
                                            const std::vector<std::string>& arguments);
ActionResult run_msi_installer(const std::filesystem::path& path);
ActionResult run_offline_patch_installer(const std::filesystem::path& path, std::string_view kb,
                                                  std::string_view patch_type);

}  // namespace tarvexo::delivery
