#include "dlp/dlp_incident.hpp"

#include <deque>
#include <mutex>

#include "foundation/bounded_queue.hpp"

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
  push_back_dropping_oldest(queue.incidents, std::move(incident), kMaxQueuedDlpIncidents);
}

std::vector<DlpIncident> drain_dlp_incidents() {
  auto& queue = incident_queue();
  std::lock_guard lock(queue.mutex);
  return take_front(queue.incidents, queue.incidents.size());
}

void requeue_dlp_incidents(std::vector<DlpIncident> incidents) {
  auto& queue = incident_queue();
  std::lock_guard lock(queue.mutex);
  put_back_front(queue.incidents, std::move(incidents), kMaxQueuedDlpIncidents);
}

json::Value dlp_incident_to_json(const DlpIncident& incident) { return json::to_json(incident); }

}  // namespace tarvexo::dlp
