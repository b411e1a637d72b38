#include "delivery/update/self_update.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "trust/manifest_verification.hpp"
#include "delivery/update/update_check.hpp"
#include "delivery/update/update_download.hpp"
#include "delivery/update/version_numbers.hpp"
#include "host/agent_log.hpp"
#include "foundation/crypto.hpp"
#include "host/directories.hpp"
#include "host/files.hpp"
#include "host/host_name.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "trust/builtin_keys.hpp"
#include "host/portal_contact.hpp"
#include "trust/task_keyring.hpp"

namespace tarvexo::delivery::update {
namespace fs = std::filesystem;
using trust::Manifest;

namespace {

struct ChannelName {
  std::string_view name;
  UpdateChannel channel;
};
constexpr ChannelName kChannelNames[] = {{"canary", UpdateChannel::canary},
                                         {"frozen", UpdateChannel::frozen}};

bool channel_takes_release(UpdateChannel channel, const Manifest& manifest, std::string_view host_name) {
  switch (channel) {
    case UpdateChannel::frozen:
      return false;
    case UpdateChannel::canary:
      return manifest.rollout != 0;
    case UpdateChannel::stable:
      return rollout_bucket(host_name, manifest.version) < manifest.rollout;
  }
  return false;
}

// The part of a check that runs on the blocking pool: the body is read, verified, its
// key ring stored, and the release judged.
Result<std::optional<Manifest>> judge_manifest_body(const std::string& body, const fs::path& state_dir) {
  auto manifest = trust::deserialize_manifest(body);
  if (!manifest) return fail(manifest.error());
  auto verified = trust::verify_update_manifest(std::move(*manifest), trust::builtin_update_key());
  if (!verified) return fail(std::string(kManifestSignatureMismatch));
  if (!verified->sig5.empty()) {
    (void)trust::store_task_keyring_manifest(trust::process_task_keyring_cache(), *verified, state_dir);
  }
  if (release_blocked(read_update_blocked(state_dir), verified->version)) return std::nullopt;
  const std::string host_name = read_kernel_host_name(HostNameBytes::strict);
  const UpdateChannel channel = update_channel_from(read_machine_setting(machine_setting::update_channel));
  if (!should_take_release(*verified, kOwnVersion, channel, host_name)) return std::nullopt;
  return std::move(*verified);
}

boost::asio::awaitable<void> log_update_line(std::string line) {
  auto append = [line = std::move(line)] { append_agent_log(agent_log_tag::agent, line); };
  // A pool that no longer runs jobs only loses the line.
  (void)co_await run_blocking(std::move(append));
}

boost::asio::awaitable<void> install_release(std::string server_url, Manifest manifest, fs::path state_dir) {
  co_await log_update_line("update available: " + std::string(kOwnVersion) + " -> " + manifest.version);
  const std::string to = manifest.version;
  auto package = co_await download_update_package(server_url, std::move(manifest), state_dir);
  if (!package) {
    co_await log_update_line("update download failed: " + package.error().message);
    co_return;
  }
  auto start = [state_dir, to, path = std::move(*package)] {
    write_update_pending(state_dir, Pending{std::string(kOwnVersion), to, "", "", 0, false});
    return install_verified_pkg(path);
  };
  auto started = co_await run_blocking(std::move(start));
  if (!started) co_await log_update_line("update launch failed: " + started.error().message);
}

boost::asio::awaitable<void> run_update_round(std::string server_url, fs::path state_dir) {
  auto outcome = co_await check_for_update(server_url, state_dir);
  if (!outcome) {
    co_await log_update_line("update check error: " + outcome.error().message);
    co_return;
  }
  if (!*outcome) co_return;
  co_await install_release(std::move(server_url), std::move(**outcome), std::move(state_dir));
}

boost::asio::awaitable<void> run_update_cycle(std::string server_url, fs::path state_dir,
                                              SelfUpdateWaits waits) {
  // The first wait does not listen for requests; one that comes now stays stored and
  // ends the first long wait at once.
  if (co_await pause_update_task(waits.initial_delay) == UpdateWait::stopped) co_return;
  while (true) {
    co_await run_update_round(server_url, state_dir);
    if (co_await wait_for_update_check(waits.check_interval) == UpdateWait::stopped) co_return;
  }
}

}  // namespace

UpdateChannel update_channel_from(const std::optional<std::string>& setting) {
  if (!setting) return UpdateChannel::stable;
  const std::string name = ascii_lowercase(trim(*setting));
  auto row = std::ranges::find(kChannelNames, name, &ChannelName::name);
  return row == std::end(kChannelNames) ? UpdateChannel::stable : row->channel;
}

bool updates_switched_off(const std::optional<std::string>& setting) { return setting == kUpdatesOff; }

std::uint32_t rollout_bucket(std::string_view host_name, std::string_view version) {
  const Sha256 digest = sha256_digest(std::string(host_name) + "|" + std::string(version));
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return head % kRolloutBuckets;
}

bool release_is_newer(std::string_view release_version, std::string_view own_version) {
  return parse_version_numbers(release_version) > parse_version_numbers(own_version);
}

bool release_blocked(const std::optional<std::string>& blocked_text, std::string_view version) {
  if (!blocked_text) return false;
  const std::string_view blocked = trim(*blocked_text);
  return !blocked.empty() && blocked == version;
}

bool should_take_release(const Manifest& manifest, std::string_view own_version, UpdateChannel channel,
                         std::string_view host_name) {
  if (!release_is_newer(manifest.version, own_version)) return false;
  if (!manifest.min_version.empty() &&
      parse_version_numbers(own_version) < parse_version_numbers(manifest.min_version)) {
    return true;
  }
  return channel_takes_release(channel, manifest, host_name);
}

boost::asio::awaitable<Result<std::optional<Manifest>>> check_for_update(std::string server_url,
                                                                         fs::path state_dir) {
  const std::string origin = update_server_origin(server_url);
  if (!update_origin_accepted(origin)) co_return fail(std::string(kInsecureUpdateServer));
  auto client = build_update_http_client();
  if (!client) co_return fail(client.error());
  HttpRequest request;
  request.url = origin + "/api/v1/update";
  // A manifest is a few kilobytes; it is capped as the stored key ring file is.
  request.max_response_bytes = trust::kMaxTaskKeyringManifestBytes;
  auto response = co_await async_send(*client, std::move(request));
  if (!response) co_return fail(response.error());
  if (response->status == 404) co_return std::nullopt;
  if (response->status >= 400 && response->status <= 599) {
    co_return fail("update server answered HTTP " + std::to_string(response->status));
  }
  auto judge = [body = std::move(response->body), state_dir = std::move(state_dir)] {
    return judge_manifest_body(body, state_dir);
  };
  co_return co_await run_blocking(std::move(judge));
}

boost::asio::awaitable<void> run_self_update_task(std::string signalling_server_url) {
  return run_self_update_task_with(std::move(signalling_server_url), SelfUpdateWaits{});
}

boost::asio::awaitable<void> run_self_update_task_with(std::string signalling_server_url,
                                                       SelfUpdateWaits waits) {
  auto updates_setting = [] { return read_machine_setting(machine_setting::updates); };
  auto setting = co_await run_blocking(std::move(updates_setting));
  if (setting && updates_switched_off(*setting)) co_return;

  auto start = [] {
    fs::path state_dir = agent_state_dir();
    StartDecision decision = handle_pending_update_at_start(state_dir, kOwnVersion);
    return std::pair{std::move(state_dir), decision};
  };
  auto started = co_await run_blocking(std::move(start));
  if (!started || started->second == StartDecision::end_task) co_return;
  fs::path state_dir = std::move(started->first);

  if (started->second != StartDecision::proceed_with_watchdog) {
    co_await run_update_cycle(std::move(signalling_server_url), std::move(state_dir), waits);
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (run_update_watchdog(state_dir, waits.watchdog, &portal_reachable) &&
            run_update_cycle(std::move(signalling_server_url), state_dir, waits));
}

}  // namespace tarvexo::delivery::update
