#include "detection/security_event.hpp"

#include "foundation/text.hpp"

namespace tarvexo::detection {

json::Value security_event_to_json(const SecurityEvent& event) { return json::to_json(event); }

std::string security_event_queue_line(const SecurityEvent& event) {
  return json::write_compact(event) + "\n";
}

std::optional<SecurityEvent> read_security_event_line(std::string_view line) {
  // The array form of records is not a queue line.
  auto event = json::parse_object_as<SecurityEvent>(line);
  if (!event) return std::nullopt;
  return std::move(*event);
}

SecurityEvent clone_security_event(const SecurityEvent& event) { return event; }

std::optional<std::string> event_text(std::string_view text, std::size_t max_scalars) {
  std::string_view kept = truncate_scalars(trim(text), max_scalars);
  if (kept.empty() || kept == "-") return std::nullopt;
  return std::string(kept);
}

std::string event_summary(std::string_view text) {
  return std::string(truncate_scalars(trim(text), kMaxEventSummaryScalars));
}

}  // namespace tarvexo::detection
