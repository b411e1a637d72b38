#include "dlp/dlp_incident.hpp"

#include "foundation/bounded_queue.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {

void push_dlp_incident(DlpIncidentQueue& queue, DlpIncident incident) {
  std::lock_guard lock(queue.mutex);
  push_back_dropping_oldest(queue.incidents, std::move(incident), kMaxQueuedDlpIncidents);
}

std::vector<DlpIncident> drain_dlp_incidents(DlpIncidentQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return take_front(queue.incidents, queue.incidents.size());
}

void requeue_dlp_incidents(DlpIncidentQueue& queue, std::vector<DlpIncident> incidents) {
  std::lock_guard lock(queue.mutex);
  put_back_front(queue.incidents, std::move(incidents), kMaxQueuedDlpIncidents);
}

json::Value dlp_incident_to_json(const DlpIncident& incident) { return json::to_json(incident); }

std::string sanitize_text_field(std::string_view text, std::size_t max_chars) {
  const std::string decoded = is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
  std::string blanked;
  blanked.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(decoded[i]);
    // U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F.
    const bool c1 = byte == 0xC2 && i + 1 < decoded.size() &&
                    static_cast<std::uint8_t>(decoded[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      blanked += ' ';
      if (c1) ++i;
      continue;
    }
    blanked += decoded[i];
  }
  return std::string(truncate_scalars(trim(blanked), max_chars));
}

}  // namespace tarvexo::dlp
