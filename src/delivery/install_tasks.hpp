#pragma once
// The software install tasks: a catalogue application, an MSI package from a URL and
// an offline patch. Each takes the verified task payload and the portal session's
// HTTPS client and answers with an ok flag and a Turkish message.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actions/action_result.hpp"
#include "foundation/http_client.hpp"
#include "foundation/json.hpp"

namespace tarvexo::delivery {

inline constexpr std::string_view kCatalogPayloadMissing = "Katalog uygulama yükü eksik.";
inline constexpr std::string_view kPackageTypeUnsupported =
    "Bu paket türü mevcut işletim sisteminde desteklenmiyor.";
inline constexpr std::string_view kMsiPayloadMissing = "MSI yükü eksik.";
inline constexpr std::string_view kMsiWindowsOnly = "MSI kurulumu yalnızca Windows cihazlarda desteklenir.";
inline constexpr std::string_view kPatchPayloadMissing = "Çevrimdışı yama yükü eksik.";
inline constexpr std::string_view kPatchUnsupported = "Çevrimdışı yama paketi bu platformda desteklenmiyor.";

// `install_catalog_app`. Installs only; uninstalls go to the action executor.
boost::asio::awaitable<actions::ActionResult> run_catalog_app_task(
    SharedHttpClient client, std::optional<json::Value> payload);
// `install_msi_url`.
boost::asio::awaitable<actions::ActionResult> run_msi_url_task(
    SharedHttpClient client, std::optional<json::Value> payload);
// `install_offline_patch`.
boost::asio::awaitable<actions::ActionResult> run_offline_patch_task(
    SharedHttpClient client, std::optional<json::Value> payload);

}  // namespace tarvexo::delivery
