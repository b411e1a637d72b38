#include "dlp/dlp_incident.hpp"

#include <deque>
#include <mutex>

namespace tarvexo::dlp {
namespace {

// Lock order: a leaf; held only to push, move out or put back.
struct DlpIncidentQueue {
  std::mutex mutex;
  std::deque<DlpIncident> incidents;
};

DlpIncidentQueue& incident_queue() {
  static DlpIncidentQueue queue;
  return queue;
}

}  // namespace

void push_dlp_incident(DlpIncident incident) {
  auto& queue = incident_queue();
  std::lock_guard lock(queue.mutex);
  while (queue.incidents.size() >= kMaxQueuedDlpIncidents) queue.incidents.pop_front();
  queue.incidents.push_back(std::move(incident));
}

std::vector<DlpIncident> drain_dlp_incidents() {
  auto& queue = incident_queue();
  std::lock_guard lock(queue.mutex);
  std::vector<DlpIncident> drained(std::make_move_iterator(queue.incidents.begin()),
                                   std::make_move_iterator(queue.incidents.end()));
  queue.incidents.clear();
  return drained;
}

void requeue_dlp_incidents(std::vector<DlpIncident> incidents) {
  auto& queue = incident_queue();
  std::lock_guard lock(queue.mutex);
  for (auto it = incidents.rbegin(); it != incidents.rend(); ++it) {
    if (queue.incidents.size() >= kMaxQueuedDlpIncidents) break;
    queue.incidents.push_front(std::move(*it));
  }
}

json::Value dlp_incident_to_json(const DlpIncident& incident) { return json::to_json(incident); }

}  // namespace tarvexo::dlp
