#include "siem/siem_collection.hpp"

#include <algorithm>

#include "foundation/unix_time.hpp"
#include "platform/process_heap.hpp"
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

SiemCollectionPass collect_siem_events(SiemCollector state, const SiemSettings& settings) {
  return collect_siem_events_at(std::move(state), settings, static_cast<std::uint64_t>(unix_time_now_secs()));
}

SiemCollectionPass collect_siem_events_at(SiemCollector state, const SiemSettings& settings,
                                          std::uint64_t now_secs) {
  std::vector<detection::SecurityEvent> events;

  UnifiedLogStep unified_log =
      collect_unified_log_events(settings, state.journal_cursor, std::move(state.sigma_pending_lines));
  append_events(events, std::move(unified_log.events));
  state.journal_cursor = std::move(unified_log.journal_cursor);
  state.sigma_pending_lines = std::move(unified_log.sigma_pending);
  // The step cuts up to a megabyte of log into many small pieces on whichever pool
  // thread runs the pass; what it freed goes back, so that no thread's share of the
  // heap keeps a pass's worth of it.
  platform::release_freed_heap();

  if (!settings.log_files.empty()) append_events(events, collect_custom_log_events_at(settings, state, now_secs));
  if (!settings.log_commands.empty()) append_events(events, collect_command_monitor_events(settings.log_commands, state));
  if (settings.docker_monitor) append_events(events, collect_container_events(state, now_secs));

  return SiemCollectionPass{aggregate_auth_failures(std::move(events)), std::move(state)};
}

}  // namespace tarvexo::siem
