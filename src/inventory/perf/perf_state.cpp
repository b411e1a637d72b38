#include "inventory/perf/perf_state.hpp"

#include <deque>
#include <mutex>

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
  const std::size_t count = std::min(state.pending_events.size(), kPerfEventsPerReport);
  std::vector<PerfEvent> taken(std::make_move_iterator(state.pending_events.begin()),
                               std::make_move_iterator(state.pending_events.begin() +
                                                       static_cast<std::ptrdiff_t>(count)));
  state.pending_events.erase(state.pending_events.begin(),
                             state.pending_events.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

void requeue_perf_events(std::vector<PerfEvent> events) {
  auto& state = perf_state();
  std::lock_guard lock(state.mutex);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (state.pending_events.size() >= kMaxPendingPerfEvents) break;
    state.pending_events.push_front(std::move(*it));
  }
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
    while (state.pending_events.size() >= kMaxPendingPerfEvents) state.pending_events.pop_front();
    state.pending_events.push_back(std::move(event));
  }
}

json::Value perf_event_to_json(const PerfEvent& event) { return json::to_json(event); }

json::Value perf_summary_to_json(const PerfSummary& summary) { return json::to_json(summary); }

}  // namespace tarvexo::inventory::perf
