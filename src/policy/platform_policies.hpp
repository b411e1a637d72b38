#pragma once
// The policy items that belong to the operating system rather than to a module:
// attack-surface-reduction settings, the system-monitor marker, the update channel
// and two platform event sensors. Each item acts only when it changes; what was last
// seen is kept for the process in PolicyRuntimeState, which also holds the pending
// sensor events that the detection cycle drains.

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/owned_thread.hpp"
#include "policy/agent_policy.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::policy {

inline constexpr std::string_view kSysmonFlagFileName = "sysmon_auto_installed.flag";
inline constexpr std::string_view kEtwSensorThreadName = "tarvexo-etw-push";
inline constexpr std::string_view kProcessSensorThreadName = "tarvexo-netlink-proc";
inline constexpr std::string_view kDefaultUpdateChannel = "stable";
// The detection cycle takes at most this many pending sensor events at a time.
inline constexpr std::size_t kSensorEventsPerDrain = 25;

struct AsrSettings {
  std::optional<std::string> mode;
  std::vector<std::string> rules;
  bool operator==(const AsrSettings&) const = default;
};

// The update channel of the last policy seen: not seen yet, none, or a text.
struct UpdateChannelRecord {
  bool seen = false;
  std::optional<std::string> value;
};

struct SensorThread {
  std::shared_ptr<std::atomic<bool>> stop;
  OwnedThread thread;
};

// One per process (policy_runtime_state()); tests make their own.
// Lock order: `mutex` is a leaf. It is never held while settings are written, a
// thread is joined or a thread is started.
struct PolicyRuntimeState {
  std::mutex mutex;
  // Set when a holder failed inside the lock; every later user then does nothing.
  bool poisoned = false;
  std::deque<detection::SecurityEvent> pending_sensor_events;
  std::optional<AsrSettings> last_asr_settings;
  UpdateChannelRecord last_update_channel;
  std::optional<SensorThread> etw_sensor;
  std::optional<SensorThread> process_sensor;
  bool sysmon_flag_checked = false;
  // The last ASR and marker jobs: each is joined when the next one is recorded, and
  // by the state's end.
  std::optional<OwnedThread> asr_job;
  std::optional<OwnedThread> marker_job;
};

PolicyRuntimeState& policy_runtime_state();

// Carries out the platform items of the policy, each only when it changed since the
// last call. Reports no error.
void apply_platform_policies(const AgentPolicy& policy, const std::filesystem::path& config_dir);
void apply_platform_policies(PolicyRuntimeState& state, const AgentPolicy& policy,
                             const std::filesystem::path& config_dir);

// Stops the sensors and joins them and the last ASR and marker jobs. What was last
// seen is kept: a later call runs the jobs only for items that changed, and starts
// the sensors the policy asks for again.
void stop_platform_policy_jobs();
void stop_platform_policy_jobs(PolicyRuntimeState& state);

// Removes and returns up to 25 pending sensor events, oldest first.
std::vector<detection::SecurityEvent> take_pending_sensor_events();
std::vector<detection::SecurityEvent> take_pending_sensor_events(PolicyRuntimeState& state);

}  // namespace tarvexo::policy
