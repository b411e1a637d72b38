#pragma once
// The performance store: the latest figures of the sampler and the queue of
// performance anomalies waiting for the next check-in report. One per process,
// created empty on first use, never written to disk.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::inventory::perf {

inline constexpr std::size_t kMaxPendingPerfEvents = 40;
// Events taken for one report.
inline constexpr std::size_t kPerfEventsPerReport = 20;
inline constexpr std::size_t kMaxPerfCulprits = 5;

struct PerfCulprit {
  std::string name;
  std::uint32_t pid = 0;
  double cpu_pct = 0;
  std::uint32_t mem_mb = 0;
  std::uint32_t disk_kb_s = 0;

  static constexpr auto json_fields() {
    using C = PerfCulprit;
    return std::tuple{json::required("name", &C::name), json::required("pid", &C::pid),
                      json::required("cpu_pct", &C::cpu_pct),
                      json::required("mem_mb", &C::mem_mb),
                      json::required("disk_kb_s", &C::disk_kb_s)};
  }
  bool operator==(const PerfCulprit&) const = default;
};

struct PerfEvent {
  // "cpu_spike", "ram_pressure", "net_latency", "disk_bottleneck", "thermal_throttle".
  std::string kind;
  // "warn" or "critical".
  std::string severity;
  std::uint32_t duration_secs = 0;
  std::optional<std::uint8_t> cpu_pct;
  std::optional<std::uint8_t> ram_pct;
  std::optional<std::uint8_t> swap_pct;
  std::optional<std::uint8_t> disk_io_pct;
  std::optional<std::uint32_t> disk_latency_ms;
  std::optional<float> cpu_temp_c;
  std::optional<std::uint32_t> cpu_freq_mhz;
  std::optional<std::uint32_t> net_latency_ms;
  std::optional<std::uint8_t> net_loss_pct;
  std::optional<std::uint32_t> event_id;
  std::optional<std::string> source;
  std::string summary;
  std::vector<PerfCulprit> culprits;
  // "@" and the Unix seconds of the sample that raised it.
  std::string occurred_at;

  static constexpr auto json_fields() {
    using E = PerfEvent;
    return std::tuple{json::required("kind", &E::kind),
                      json::required("severity", &E::severity),
                      json::required("duration_secs", &E::duration_secs),
                      json::omit_absent("cpu_pct", &E::cpu_pct),
                      json::omit_absent("ram_pct", &E::ram_pct),
                      json::omit_absent("swap_pct", &E::swap_pct),
                      json::omit_absent("disk_io_pct", &E::disk_io_pct),
                      json::omit_absent("disk_latency_ms", &E::disk_latency_ms),
                      json::omit_absent("cpu_temp_c", &E::cpu_temp_c),
                      json::omit_absent("cpu_freq_mhz", &E::cpu_freq_mhz),
                      json::omit_absent("net_latency_ms", &E::net_latency_ms),
                      json::omit_absent("net_loss_pct", &E::net_loss_pct),
                      json::omit_absent("event_id", &E::event_id),
                      json::omit_absent("source", &E::source),
                      json::required("summary", &E::summary),
                      json::omit_empty("culprits", &E::culprits),
                      json::required("occurred_at", &E::occurred_at)};
  }
  bool operator==(const PerfEvent&) const = default;
};

struct PerfSummary {
  std::optional<std::uint8_t> disk_io_pct;
  std::optional<std::uint32_t> disk_latency_ms;
  std::optional<float> cpu_temp_c;
  std::optional<std::uint32_t> cpu_freq_mhz;
  std::optional<std::uint32_t> net_latency_ms;
  std::optional<std::uint8_t> net_loss_pct;
  std::optional<std::uint8_t> swap_pct;
  bool throttled = false;
  std::optional<std::string> top_cpu_proc;
  std::optional<std::string> top_disk_proc;
  std::optional<std::string> top_ram_proc;

  static constexpr auto json_fields() {
    using S = PerfSummary;
    return std::tuple{json::omit_absent("disk_io_pct", &S::disk_io_pct),
                      json::omit_absent("disk_latency_ms", &S::disk_latency_ms),
                      json::omit_absent("cpu_temp_c", &S::cpu_temp_c),
                      json::omit_absent("cpu_freq_mhz", &S::cpu_freq_mhz),
                      json::omit_absent("net_latency_ms", &S::net_latency_ms),
                      json::omit_absent("net_loss_pct", &S::net_loss_pct),
                      json::omit_absent("swap_pct", &S::swap_pct),
                      json::required("throttled", &S::throttled),
                      json::omit_absent("top_cpu_proc", &S::top_cpu_proc),
                      json::omit_absent("top_disk_proc", &S::top_disk_proc),
                      json::omit_absent("top_ram_proc", &S::top_ram_proc)};
  }
  bool operator==(const PerfSummary&) const = default;
};

// The store: one per process (perf_state()); tests make their own.
// Lock order: `mutex` is a leaf, held only for one accessor or one sample's update,
// never while sampling, resolving or connecting.
struct PerfState {
  std::mutex mutex;
  // Set for good when a holder failed inside the lock: the store may be half
  // updated, so nothing is read from it or stored in it any more.
  bool broken = false;
  std::optional<PerfSummary> latest_summary;
  std::deque<PerfEvent> pending_events;
  // Per kind, the consecutive samples in which its condition held.
  std::map<std::string, std::uint32_t, std::less<>> active_streak;
  // Per kind, the Unix seconds of the last raised event; a missing kind counts 0.
  std::map<std::string, std::uint64_t, std::less<>> last_raised;
};

PerfState& perf_state();

// Runs `step` on the store under its lock and gives its result; none when the store
// is broken. A step that fails by an exception breaks the store and gives none.
template <class Step>
auto with_perf_state(PerfState& state, Step step) -> std::optional<decltype(step(state))> {
  std::lock_guard lock(state.mutex);
  if (state.broken) return std::nullopt;
  try {
    return step(state);
  } catch (...) {
    state.broken = true;
    return std::nullopt;
  }
}

// Up to 20 events from the front of the queue, oldest first; none from a broken store.
std::vector<PerfEvent> take_perf_events();
std::vector<PerfEvent> take_perf_events_from(PerfState& state);

// Gives back undelivered events: they go back to the front in their order while the
// queue holds fewer than 40; when room runs out the oldest of them are dropped. A
// broken store discards them all.
void requeue_perf_events(std::vector<PerfEvent> events);
void requeue_perf_events_into(PerfState& state, std::vector<PerfEvent> events);

// The latest figures; none before the first sample and from a broken store.
std::optional<PerfSummary> read_perf_summary();
std::optional<PerfSummary> read_perf_summary_from(PerfState& state);

// The sampler's storing step, called with the lock held: the summary replaces the
// latest one and each raised event joins the back of the queue, the oldest queued
// event dropped when it holds 40.
void store_perf_sample(PerfState& state, PerfSummary summary, std::vector<PerfEvent> raised);
// The same step taking the lock; nothing is stored in a broken store.
void record_perf_sample(PerfSummary summary, std::vector<PerfEvent> raised);

// Report forms: absent members left out, "culprits" only when not empty; a
// temperature that is not finite is written as null.
json::Value perf_event_to_json(const PerfEvent& event);
json::Value perf_summary_to_json(const PerfSummary& summary);

}  // namespace tarvexo::inventory::perf
