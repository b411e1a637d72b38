#pragma once
// The performance recorder: a thread of its own ("tarvexo-perf") that samples the
// machine every 10 seconds, measures the network latency to the portal (or a public
// resolver) every sixth cycle, replaces the summary in the store and raises an event
// for a CPU, memory or network condition that held for two samples in a row, at most
// one per kind every 180 seconds. It writes no file and logs nothing.
//
// One cycle is: measure (no lock), decide (pure, on the streak book), store (under
// the store's lock). Tests drive the pure steps and single cycles with injected
// resolvers and connectors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "foundation/owned_thread.hpp"
#include "inventory/perf/perf_state.hpp"
#include "platform/system_info.hpp"

namespace tarvexo::inventory::perf {

inline constexpr std::string_view kPerfThreadName = "tarvexo-perf";
inline constexpr std::chrono::seconds kPerfSampleInterval{10};
inline constexpr std::uint32_t kSecsPerSample = 10;
// The latency probe runs in the first cycle and whenever the cycle number (from 1) is
// a multiple of this.
inline constexpr std::uint64_t kLatencyProbeEveryCycles = 6;
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{800};
inline constexpr int kLatencyAttempts = 3;
// The public resolvers probed, in this order, when the portal cannot be reached.
inline constexpr std::string_view kFirstPublicResolver = "1.1.1.1";
inline constexpr std::string_view kSecondPublicResolver = "9.9.9.9";
inline constexpr std::uint16_t kResolverPort = 53;
inline constexpr std::uint16_t kHttpsPort = 443;
inline constexpr std::uint16_t kHttpPort = 80;

// A condition raises its first event after this many samples in a row, and a kind
// raises at most once in this many seconds.
inline constexpr std::uint32_t kRaiseAfterSamples = 2;
inline constexpr std::uint64_t kReraiseAfterSecs = 180;
inline constexpr std::uint8_t kCpuSpikePct = 85;
inline constexpr std::uint8_t kCpuCriticalPct = 95;
inline constexpr std::uint32_t kCpuCriticalAfterSecs = 40;
inline constexpr std::uint8_t kRamPressurePct = 90;
inline constexpr std::uint8_t kRamWithSwapPressurePct = 85;
inline constexpr std::uint8_t kSwapPressurePct = 75;
inline constexpr std::uint8_t kRamCriticalPct = 95;
inline constexpr std::uint32_t kLatencyWarnMs = 150;
inline constexpr std::uint32_t kLatencyCriticalMs = 300;
inline constexpr std::uint8_t kLossWarnPct = 20;
inline constexpr std::uint8_t kLossCriticalPct = 40;
inline constexpr std::size_t kMaxPerfSummaryChars = 300;
inline constexpr std::size_t kMaxCulpritNameChars = 120;
inline constexpr std::string_view kPerfEventSource = "agent_blackbox";
// The culprit named when no process is listed.
inline constexpr std::string_view kNoCulpritName = "sistem";

// The machine's figures of one cycle; absent where the platform gives none.
struct PerfFigures {
  std::optional<std::uint8_t> cpu_pct{};
  std::optional<std::uint8_t> ram_pct{};
  std::optional<std::uint8_t> swap_pct{};
  std::optional<std::uint32_t> cpu_freq_mhz{};
  std::optional<std::uint32_t> net_latency_ms{};
  std::optional<std::uint8_t> net_loss_pct{};
};

// The process rows of one cycle in three orders, each a stable re-sort of the one
// before: by CPU share, then by disk rate, then by memory.
struct PerfOrderings {
  std::vector<PerfCulprit> by_cpu;
  std::vector<PerfCulprit> by_disk;
  std::vector<PerfCulprit> by_memory;
};

struct PerfCycle {
  PerfSummary summary;
  std::vector<PerfEvent> raised;
};

// Processor load, memory, swap and the highest clock of the refreshed state (the
// network figures are left absent).
PerfFigures machine_figures(const platform::SystemInfo& info);

// One row per process in listing order.
std::vector<PerfCulprit> perf_rows(const std::vector<platform::ProcessInfo>& processes,
                                   std::size_t processor_count, std::uint64_t elapsed_ms);
PerfOrderings order_perf_rows(std::vector<PerfCulprit> rows);

// The end of a cycle: the summary, and the events raised, with the streak and
// last-raised books of `state` brought up to date. Pure apart from those two maps;
// the caller holds the store's lock.
PerfCycle decide_perf_cycle(PerfState& state, const PerfFigures& figures,
                            const PerfOrderings& orderings, std::uint64_t now_secs);

// Cycles count from 0 here: the first cycle and every sixth one from 1 probe.
bool is_latency_probe_cycle(std::uint64_t rounds_done);

// ---- the latency probe ----

enum class ConnectOutcome { completed, refused, failed };

struct ConnectAttempt {
  ConnectOutcome outcome = ConnectOutcome::failed;
  // How long the attempt took on the monotonic clock.
  std::chrono::milliseconds took{0};
};

struct LatencyFigures {
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::uint8_t> loss_pct;
  bool operator==(const LatencyFigures&) const = default;
};

struct LatencyProbeServices {
  // The portal base URL, read afresh for each probe.
  std::function<std::string()> portal_base_url;
  // Blocking resolution of "host:port"; empty when it fails.
  std::function<std::vector<boost::asio::ip::tcp::endpoint>(const std::string& target)> resolve;
  std::function<ConnectAttempt(const boost::asio::ip::tcp::endpoint&, std::chrono::milliseconds)>
      connect;
};

// The portal setting of the session (environment, machine setting, built-in), the
// system resolver and real TCP connects.
LatencyProbeServices real_latency_probe_services();

// "host:port" of the portal: the host of an "https://" or "http://" URL (an IPv6
// address in brackets) and its port, else 443 or 80. None for any other URL or one
// the URL reader refuses.
std::optional<std::string> portal_probe_target(std::string_view url);

// The portal target when there is one, then the two public resolvers on port 53.
std::vector<std::string> latency_probe_targets(std::string_view portal_url);

// The median of the samples (the one at index n / 2 of the ascending samples) and the
// share of failed attempts out of three; both absent when every attempt failed.
LatencyFigures latency_from_attempts(std::span<const ConnectAttempt> attempts);

// Chooses the first target whose first resolved address completes or refuses a
// connect, then times three connects to it. Both figures absent when no target is
// chosen.
LatencyFigures probe_latency(const LatencyProbeServices& services);

// A TCP connect with a time-out, closed again at once.
ConnectAttempt connect_with_timeout(const boost::asio::ip::tcp::endpoint& endpoint,
                                    std::chrono::milliseconds timeout);
// The system resolver on "host:port" (the host may be a bracketed IPv6 address).
std::vector<boost::asio::ip::tcp::endpoint> resolve_host_port(const std::string& target);

// ---- the sampler ----

// What the sampler keeps from one cycle to the next.
struct PerfSampler {
  platform::SystemInfo info{};
  std::chrono::steady_clock::time_point previous_refresh{};
  std::uint64_t rounds_done = 0;
  LatencyFigures latency{};
};

// The start: a first refresh of everything, so the first cycle's deltas are real.
PerfSampler start_perf_sampler(platform::SystemInfo info);

// One cycle after its sleep: refresh, figures, the probe in its cycles, and the
// decision stored under the lock; a broken store keeps nothing.
void run_perf_cycle(PerfSampler& sampler, PerfState& state, const LatencyProbeServices& probe,
                    std::uint64_t now_secs);

// The thread's body: samples every 10 seconds until it is asked to stop (never, for
// the overload without a stop token).
[[noreturn]] void run_perf_sampler();
void run_perf_sampler(const StopToken& stop);

// Starts the sampler thread once per process; later calls do nothing. A thread that
// cannot be created is given up silently: no summary and no event ever appear.
void init_perf_state();

// Stops the sampler thread and joins it; it is not started again.
void stop_perf_sampler();

}  // namespace tarvexo::inventory::perf
