#pragma once
// The self-update task: the daemon's background updater. Every cycle it fetches the
// signed manifest from the update service behind the signalling server, verifies it,
// stores its task key ring section, and decides whether this machine takes the
// release (newer, not blocked, forced minimum, channel, staged rollout). A release it
// takes is downloaded, checked, recorded as pending and handed to the system
// installer; the watchdog of pending_update.hpp then judges the new version.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "delivery/update/pending_update.hpp"
#include "foundation/result.hpp"
#include "foundation/agent_version.hpp"
#include "trust/manifest.hpp"

namespace tarvexo::delivery::update {

// The version of this build: the `from` of a pending record and the base of every
// comparison.
inline constexpr std::string_view kOwnVersion = kAgentVersion;
inline constexpr std::chrono::seconds kInitialUpdateDelay{90};
inline constexpr std::chrono::seconds kUpdateCheckInterval{1800};
// The machine setting `updates` switches the task off with exactly this text.
inline constexpr std::string_view kUpdatesOff = "off";
inline constexpr std::string_view kManifestSignatureMismatch = "update manifest signature does not match";
inline constexpr std::uint32_t kRolloutBuckets = 100;

enum class UpdateChannel { stable, canary, frozen };

// "canary" and "frozen" after trimming and ASCII lower-casing; anything else is stable.
UpdateChannel update_channel_from(const std::optional<std::string>& setting);
bool updates_switched_off(const std::optional<std::string>& setting);

// 0..99: the first four bytes of SHA-256("{host}|{version}"), big-endian, modulo 100.
std::uint32_t rollout_bucket(std::string_view host_name, std::string_view version);
bool release_is_newer(std::string_view release_version, std::string_view own_version);
// Whether the trimmed text of `update-blocked` names exactly this version.
bool release_blocked(const std::optional<std::string>& blocked_text, std::string_view version);
// Newer, then forced by `min_version`, then the channel and the rollout.
bool should_take_release(const trust::Manifest& manifest, std::string_view own_version,
                         UpdateChannel channel, std::string_view host_name);

// One check: the release to install, none, or the error to log.
boost::asio::awaitable<Result<std::optional<trust::Manifest>>> check_for_update(
    std::string server_url, std::filesystem::path state_dir);

struct SelfUpdateWaits {
  std::chrono::milliseconds initial_delay{kInitialUpdateDelay};
  std::chrono::milliseconds check_interval{kUpdateCheckInterval};
  WatchdogWaits watchdog{};
};

// Started by the daemon's supervisor as a task of its own and never awaited. It ends
// when `updates` is "off" at its start or after a start-up roll-back; otherwise it
// runs until the supervisor aborts it. The update origin is derived from the
// signalling server URL, taken once.
boost::asio::awaitable<void> run_self_update_task(std::string signalling_server_url);
// The same with its waits given (tests shorten them).
boost::asio::awaitable<void> run_self_update_task_with(std::string signalling_server_url,
                                                       SelfUpdateWaits waits);

}  // namespace tarvexo::delivery::update
