#include "policy/platform_policies.hpp"

#include <sys/stat.h>

#include <exception>
#include <functional>
#include <utility>

#include "foundation/bounded_queue.hpp"
#include "host/files.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "platform/thread_name.hpp"
#include "policy/asr_rules.hpp"

namespace tarvexo::policy {
namespace fs = std::filesystem;
namespace {

// What the locked part of one call decided; carried out after the lock is released.
struct PlatformPolicyWork {
  std::optional<AsrSettings> asr_job;
  std::optional<fs::path> marker_dir;
  std::optional<std::string> update_channel;
  std::optional<OwnedThread> stopped_etw_sensor;
  std::optional<OwnedThread> stopped_process_sensor;
  bool start_etw_sensor = false;
  bool start_process_sensor = false;
};

bool blank(std::string_view text) { return trim(text).empty(); }

void decide_asr(PolicyRuntimeState& state, const AgentPolicy& policy, PlatformPolicyWork& work) {
  AsrSettings seen{policy.asr_mode, policy.asr_rules};
  if (state.last_asr_settings == seen) return;
  state.last_asr_settings = seen;
  if (policy.asr_mode && !blank(*policy.asr_mode)) {
    work.asr_job = AsrSettings{std::string(trim(*policy.asr_mode)), policy.asr_rules};
  }
}

void decide_sysmon_marker(PolicyRuntimeState& state, const AgentPolicy& policy,
                          const fs::path& config_dir, PlatformPolicyWork& work) {
  if (!policy.auto_install_sysmon || state.sysmon_flag_checked) return;
  state.sysmon_flag_checked = true;
  struct stat info {};
  if (::stat((config_dir / kSysmonFlagFileName).c_str(), &info) == 0) return;
  work.marker_dir = config_dir;
}

void decide_update_channel(PolicyRuntimeState& state, const AgentPolicy& policy,
                           PlatformPolicyWork& work) {
  UpdateChannelRecord& last = state.last_update_channel;
  if (last.seen && last.value == policy.update_channel) return;
  const bool had_text = last.seen && last.value.has_value();
  last = {true, policy.update_channel};
  if (policy.update_channel) {
    work.update_channel = ascii_lowercase(trim(*policy.update_channel));
  } else if (had_text) {
    work.update_channel = std::string(kDefaultUpdateChannel);
  }
}

// Sets the stop flag of a sensor the policy switched off and hands its thread over
// for joining; says whether a sensor must be started.
bool decide_sensor(std::optional<SensorThread>& sensor, bool wanted,
                   std::optional<OwnedThread>& stopped) {
  if (sensor && !wanted) {
    sensor->stop->exchange(true);
    stopped = std::move(sensor->thread);
    sensor.reset();
  }
  return !sensor && wanted;
}

// Runs the comparison and recording under the lock. False when the lock is unusable.
bool decide(PolicyRuntimeState& state, const AgentPolicy& policy, const fs::path& config_dir,
            PlatformPolicyWork& work) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return false;
  try {
    decide_asr(state, policy, work);
    decide_sysmon_marker(state, policy, config_dir, work);
    decide_update_channel(state, policy, work);
    work.start_etw_sensor =
        decide_sensor(state.etw_sensor, policy.realtime_etw, work.stopped_etw_sensor);
    work.start_process_sensor =
        decide_sensor(state.process_sensor, policy.linux_proc_sensor, work.stopped_process_sensor);
  } catch (const std::exception&) {
    state.poisoned = true;
    return false;
  }
  return true;
}

void join(std::optional<OwnedThread>& thread) {
  if (thread && thread->joinable()) thread->join();
}

// Puts a job's thread into its slot of the state; the job it replaces, and the new one
// when the state is unusable, is joined outside the lock.
void record_job(PolicyRuntimeState& state, std::optional<OwnedThread> PolicyRuntimeState::*slot,
                OwnedThread started) {
  std::optional<OwnedThread> replaced;
  {
    std::lock_guard lock(state.mutex);
    if (state.poisoned) {
      replaced.emplace(std::move(started));
    } else {
      replaced = std::exchange(state.*slot, std::move(started));
    }
  }
  join(replaced);
}

// The rules are checked and reported as skipped on this platform; nobody reads the
// result. The state holds the thread, so it is joined by the next job or at stop.
void run_asr_job(PolicyRuntimeState& state, AsrSettings settings) {
  try {
    record_job(state, &PolicyRuntimeState::asr_job, OwnedThread([settings = std::move(settings)] {
                 (void)apply_asr_rules(*settings.mode, settings.rules);
               }));
  } catch (const std::exception&) {
    // Without a thread the job is dropped: its result is never read.
  }
}

// The marker is a state file like any other: no write through a symbolic link, a
// temporary file with mode 0600, flushed and renamed.
void write_sysmon_flag_file(const fs::path& config_dir) {
  // On its detached thread nobody reads the outcome.
  (void)write_private_file_atomic(config_dir, kSysmonFlagFileName, "1");
}

void run_marker_job(PolicyRuntimeState& state, const fs::path& config_dir) {
  OwnedThread job;
  try {
    job = OwnedThread([config_dir] { write_sysmon_flag_file(config_dir); });
  } catch (const std::exception&) {
    write_sysmon_flag_file(config_dir);
    return;
  }
  record_job(state, &PolicyRuntimeState::marker_job, std::move(job));
}

// The platform's event sensors have nothing to watch here: the thread drops what it
// was given and ends.
std::optional<SensorThread> start_sensor(std::string_view name, std::function<void()> body) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    OwnedThread thread([name, stop, body = std::move(body)] {
      platform::set_current_thread_name(name);
      body();
    });
    return SensorThread{std::move(stop), std::move(thread)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void record_sensor(PolicyRuntimeState& state, std::optional<SensorThread> PolicyRuntimeState::*slot,
                   std::optional<SensorThread> started) {
  if (!started) return;
  std::optional<SensorThread> replaced;
  {
    std::lock_guard lock(state.mutex);
    if (state.poisoned) {
      replaced = std::move(started);
    } else {
      replaced = std::exchange(state.*slot, std::move(started));
    }
  }
  // A sensor recorded meanwhile, or one the unusable state cannot keep, is stopped
  // and joined outside the lock.
  if (replaced) {
    replaced->stop->exchange(true);
    if (replaced->thread.joinable()) replaced->thread.join();
  }
}

}  // namespace

PolicyRuntimeState& policy_runtime_state() {
  static PolicyRuntimeState state;
  return state;
}

void apply_platform_policies(PolicyRuntimeState& state, const AgentPolicy& policy,
                             const fs::path& config_dir) {
  PlatformPolicyWork work;
  if (!decide(state, policy, config_dir, work)) return;

  if (work.update_channel) {
    // Not reported: the update cycle then keeps reading the channel stored before.
    (void)write_machine_settings({{machine_setting::update_channel, *work.update_channel}});
  }
  join(work.stopped_etw_sensor);
  join(work.stopped_process_sensor);
  if (work.asr_job) run_asr_job(state, std::move(*work.asr_job));
  if (work.marker_dir) run_marker_job(state, *work.marker_dir);
  if (work.start_etw_sensor) {
    record_sensor(state, &PolicyRuntimeState::etw_sensor,
                  start_sensor(kEtwSensorThreadName, [] {}));
  }
  if (work.start_process_sensor) {
    record_sensor(state, &PolicyRuntimeState::process_sensor,
                  start_sensor(kProcessSensorThreadName, [] {}));
  }
}

void apply_platform_policies(const AgentPolicy& policy, const fs::path& config_dir) {
  apply_platform_policies(policy_runtime_state(), policy, config_dir);
}

void stop_platform_policy_jobs(PolicyRuntimeState& state) {
  std::optional<SensorThread> sensors[2];
  std::optional<OwnedThread> jobs[2];
  {
    std::lock_guard lock(state.mutex);
    sensors[0] = std::exchange(state.etw_sensor, std::nullopt);
    sensors[1] = std::exchange(state.process_sensor, std::nullopt);
    jobs[0] = std::exchange(state.asr_job, std::nullopt);
    jobs[1] = std::exchange(state.marker_job, std::nullopt);
  }
  for (auto& sensor : sensors) {
    if (!sensor) continue;
    sensor->stop->exchange(true);
    if (sensor->thread.joinable()) sensor->thread.join();
  }
  for (auto& job : jobs) join(job);
}

void stop_platform_policy_jobs() { stop_platform_policy_jobs(policy_runtime_state()); }

std::vector<detection::SecurityEvent> take_pending_sensor_events(PolicyRuntimeState& state) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return {};
  return take_front(state.pending_sensor_events, kSensorEventsPerDrain);
}

std::vector<detection::SecurityEvent> take_pending_sensor_events() {
  return take_pending_sensor_events(policy_runtime_state());
}

}  // namespace tarvexo::policy
