#pragma once
// The record of an update whose new version has yet to prove itself, the block list
// of one version, and the watchdog that commits or fails the update.
//
// The new version must run 90 seconds after each start and reach the portal by the
// end of the watchdog's window. Four starts in a row that end sooner, or a window
// without an accepted check-in, block the version and start the roll-back installer
// the record names, if any.
//
// The record is unsigned and written in place, so the installer it names is started
// only when the record, the installer and every directory above them belong to the
// agent and nobody else can write them, and only through the verified-installer guard.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "foundation/json.hpp"

namespace tarvexo::delivery::update {

inline constexpr std::string_view kUpdatePendingFileName = "update-pending.json";
inline constexpr std::string_view kUpdateBlockedFileName = "update-blocked";
// Both files are a few hundred bytes; anything far larger is not ours.
inline constexpr std::uint64_t kMaxUpdateRecordBytes = 65536;
// A start beyond this many unsurvived ones rolls back.
inline constexpr std::uint32_t kMaxUnsurvivedBoots = 3;
inline constexpr std::chrono::seconds kSurviveTime{90};
inline constexpr std::chrono::seconds kHealthLookInterval{10};
inline constexpr int kHealthLooks = 15;

struct Pending {
  std::string from;
  std::string to;
  std::string installer;
  std::string installer_sha256;
  std::uint32_t boots = 0;
  bool survived = false;

  bool operator==(const Pending&) const = default;

  static constexpr auto json_fields() {
    return std::tuple{json::required("from", &Pending::from),
                      json::required("to", &Pending::to),
                      json::required("installer", &Pending::installer),
                      json::optional("installer_sha256", &Pending::installer_sha256),
                      json::required("boots", &Pending::boots),
                      json::required("survived", &Pending::survived)};
  }
};

// All blocking. A link anywhere in the path makes a read give nothing and a write do
// nothing; failures are silent.
std::optional<Pending> read_update_pending(const std::filesystem::path& state_dir);
void write_update_pending(const std::filesystem::path& state_dir, const Pending& pending);
void remove_update_pending(const std::filesystem::path& state_dir);
void mark_update_blocked(const std::filesystem::path& state_dir, std::string_view version);
// The blocked version as stored (untrimmed); none when absent or unreadable.
std::optional<std::string> read_update_blocked(const std::filesystem::path& state_dir);

enum class StartDecision {
  proceed,                // no update in flight, or a stale record forgotten
  proceed_with_watchdog,  // a start of the new version: watch it
  end_task,               // rolled back: the roll-back installer was started
};

// Blocking. What the self-update task does at its start with the record, given the
// version running now.
StartDecision handle_pending_update_at_start(const std::filesystem::path& state_dir,
                                             std::string_view running_version);

struct WatchdogWaits {
  std::chrono::milliseconds survive{kSurviveTime};
  std::chrono::milliseconds look_interval{kHealthLookInterval};
};

// Waits the survival time, marks the record survived, then looks at `portal_healthy`
// up to kHealthLooks times: commits at the first look that sees it set, else fails the
// update at the last.
boost::asio::awaitable<void> run_update_watchdog(std::filesystem::path state_dir, WatchdogWaits waits,
                                                 std::function<bool()> portal_healthy);

}  // namespace tarvexo::delivery::update
