// Unified-log lines, container-engine events and monitor snapshots carry text that
// local users choose (user names offered to sshd, container names, commands): the
// readers must hold for any bytes and keep their caps and UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/text.hpp"
#include "siem/auth_failures.hpp"
#include "siem/command_monitors.hpp"
#include "siem/container_events.hpp"
#include "siem/unified_log.hpp"

namespace {

void check_event(const tarvexo::detection::SecurityEvent& event) {
  using namespace tarvexo;
  if (!is_valid_utf8(event.summary) || count_scalars(event.summary) > detection::kMaxEventSummaryScalars) std::abort();
  if (event.source_ip && count_scalars(*event.source_ip) > siem::kMaxSourceIpScalars) std::abort();
  if (event.process_name && count_scalars(*event.process_name) > siem::kMaxContainerTargetScalars) std::abort();
  if (event.command_line && count_scalars(*event.command_line) > siem::kMaxContainerCommandScalars) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string text = decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));

  std::vector<detection::SecurityEvent> events;
  for (const auto& line : siem::unified_log_lines(text)) {
    if (auto event = siem::classify_unified_log_line(line)) events.push_back(std::move(*event));
  }
  for (auto& event : siem::classify_container_events(text)) events.push_back(std::move(event));
  if (events.size() > siem::unified_log_lines(text).size() + siem::kMaxContainerEvents) std::abort();
  for (const auto& event : events) check_event(event);

  const auto folded = siem::aggregate_auth_failures(events);
  if (folded.size() > siem::kMaxPassEvents || siem::aggregate_auth_failures(folded) != folded) std::abort();

  const std::string normalized = siem::normalize_monitor_line(text);
  if (siem::normalize_monitor_line(normalized) != normalized) std::abort();
  return 0;
}
