#pragma once
// One collection pass of the security collectors (unified log, custom log files,
// command-output monitors, container events, the policy's Sigma rules): the new
// events and the collector state after the pass. Blocking: it runs commands and
// reads files; it writes nothing and sends nothing.

#include <cstdint>
#include <vector>

#include "detection/security_event.hpp"
#include "siem/siem_settings.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::siem {

struct SiemCollectionPass {
  std::vector<detection::SecurityEvent> events;
  SiemCollector state;
};

// Never fails: a source that cannot be read adds nothing. At most 100 events, failed
// logins of one origin folded into one.
SiemCollectionPass collect_siem_events(SiemCollector state, const SiemSettings& settings);

// The same pass at the given time (Unix seconds), which decides the container
// events' window.
SiemCollectionPass collect_siem_events_at(SiemCollector state, const SiemSettings& settings,
                                          std::uint64_t now_secs);

}  // namespace tarvexo::siem
