#include "inventory/perf/perf_state.hpp"

#include "foundation/bounded_queue.hpp"

namespace tarvexo::inventory::perf {

PerfState& perf_state() {
  static PerfState state;
  return state;
}

std::vector<PerfEvent> take_perf_events_from(PerfState& state) {
  return with_perf_state(state, [](PerfState& s) {
           return take_front(s.pending_events, kPerfEventsPerReport);
         }).value_or(std::vector<PerfEvent>{});
}

std::vector<PerfEvent> take_perf_events() { return take_perf_events_from(perf_state()); }

void requeue_perf_events_into(PerfState& state, std::vector<PerfEvent> events) {
  if (events.empty()) return;
  with_perf_state(state, [&](PerfState& s) {
    put_back_front(s.pending_events, std::move(events), kMaxPendingPerfEvents);
    return true;
  });
}

void requeue_perf_events(std::vector<PerfEvent> events) {
  requeue_perf_events_into(perf_state(), std::move(events));
}

std::optional<PerfSummary> read_perf_summary_from(PerfState& state) {
  return with_perf_state(state, [](PerfState& s) { return s.latest_summary; }).value_or(std::nullopt);
}

std::optional<PerfSummary> read_perf_summary() { return read_perf_summary_from(perf_state()); }

void store_perf_sample(PerfState& state, PerfSummary summary, std::vector<PerfEvent> raised) {
  state.latest_summary = std::move(summary);
  for (auto& event : raised) {
    push_back_dropping_oldest(state.pending_events, std::move(event), kMaxPendingPerfEvents);
  }
}

void record_perf_sample(PerfSummary summary, std::vector<PerfEvent> raised) {
  with_perf_state(perf_state(), [&](PerfState& s) {
    store_perf_sample(s, std::move(summary), std::move(raised));
    return true;
  });
}

json::Value perf_event_to_json(const PerfEvent& event) { return json::to_json(event); }

json::Value perf_summary_to_json(const PerfSummary& summary) { return json::to_json(summary); }

}  // namespace tarvexo::inventory::perf
