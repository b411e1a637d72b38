#include "delivery/install_tasks.hpp"

#include <string>

namespace tarvexo::delivery {

// Package fetch, detection rules and the installers are not part of this build yet:
// a task with a payload is answered with the refusal its platform gives.

namespace {

actions::ActionResult refused(std::string_view message) {
  return actions::ActionResult{false, std::string(message)};
}

}  // namespace

boost::asio::awaitable<actions::ActionResult> run_catalog_app_task(SharedHttpClient client,
                                                                   std::optional<json::Value> payload) {
  (void)client;
  co_return refused(payload ? kPackageTypeUnsupported : kCatalogPayloadMissing);
}

boost::asio::awaitable<actions::ActionResult> run_msi_url_task(SharedHttpClient client,
                                                               std::optional<json::Value> payload) {
  (void)client;
  co_return refused(payload ? kMsiWindowsOnly : kMsiPayloadMissing);
}

boost::asio::awaitable<actions::ActionResult> run_offline_patch_task(
    SharedHttpClient client, std::optional<json::Value> payload) {
  (void)client;
  co_return refused(payload ? kPatchUnsupported : kPatchPayloadMissing);
}

}  // namespace tarvexo::delivery
