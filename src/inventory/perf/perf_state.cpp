#include "inventory/perf/perf_state.hpp"

#include <deque>
#include <mutex>

#include "foundation/bounded_queue.hpp"

namespace tarvexo::inventory::perf {
namespace {

// Lock order: a leaf; held only for one accessor or one sample's update.
struct PerfState {
  std::mutex mutex;
  std::optional<PerfSummary> latest_summary;
  std::deque<PerfEvent> pending_events;
};

PerfState& perf_state() {
  static PerfState state;
  return state;
}

}  // namespace

std::vector<PerfEvent> take_perf_events() {
  auto& state = perf_state();
  std::lock_guard lock(state.mutex);
  return take_front(state.pending_events, kPerfEventsPerReport);
}

void requeue_perf_events(std::vector<PerfEvent> events) {
  auto& state = perf_state();
  std::lock_guard lock(state.mutex);
  put_back_front(state.pending_events, std::move(events), kMaxPendingPerfEvents);
}

std::optional<PerfSummary> read_perf_summary() {
  auto& state = perf_state();
  std::lock_guard lock(state.mutex);
  return state.latest_summary;
}

void record_perf_sample(PerfSummary summary, std::vector<PerfEvent> raised) {
  auto& state = perf_state();
  std::lock_guard lock(state.mutex);
  state.latest_summary = std::move(summary);
  for (auto& event : raised) {
    push_back_dropping_oldest(state.pending_events, std::move(event), kMaxPendingPerfEvents);
  }
}

json::Value perf_event_to_json(const PerfEvent& event) { return json::to_json(event); }

json::Value perf_summary_to_json(const PerfSummary& summary) { return json::to_json(summary); }

}  // namespace tarvexo::inventory::perf
