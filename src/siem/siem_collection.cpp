#include "siem/siem_collection.hpp"

#include <algorithm>

#include "foundation/unix_time.hpp"
#include "siem/auth_failures.hpp"
#include "siem/command_monitors.hpp"
#include "siem/container_events.hpp"
#include "siem/custom_logs.hpp"
#include "siem/unified_log.hpp"

namespace tarvexo::siem {
namespace {

void append_events(std::vector<detection::SecurityEvent>& events, std::vector<detection::SecurityEvent> more) {
  std::ranges::move(more, std::back_inserter(events));
}

}  // namespace

SiemCollectionPass collect_siem_events(SiemCollector state, const policy::AgentPolicy& policy) {
  return collect_siem_events_at(std::move(state), policy, static_cast<std::uint64_t>(unix_time_now_secs()));
}

SiemCollectionPass collect_siem_events_at(SiemCollector state, const policy::AgentPolicy& policy,
                                          std::uint64_t now_secs) {
  std::vector<detection::SecurityEvent> events;

  UnifiedLogStep unified_log = collect_unified_log_events(policy, state.journal_cursor);
  append_events(events, std::move(unified_log.events));
  state.journal_cursor = std::move(unified_log.journal_cursor);

  if (!policy.log_files.empty()) append_events(events, collect_custom_log_events_at(policy, state, now_secs));
  if (!policy.log_commands.empty()) append_events(events, collect_command_monitor_events(policy.log_commands, state));
  if (policy.docker_monitor) append_events(events, collect_container_events(state, now_secs));

  return SiemCollectionPass{aggregate_auth_failures(std::move(events)), std::move(state)};
}

}  // namespace tarvexo::siem
