#include "inventory/perf/perf_sampler.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/environment.hpp"
#include "host/files.hpp"
#include "host/machine_settings.hpp"
#include "host/url.hpp"
#include "foundation/stable_sort.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"
#include "inventory/usage_figures.hpp"
#include "platform/descriptors.hpp"
#include "platform/thread_name.hpp"
#include "host/portal_contact.hpp"

namespace tarvexo::inventory::perf {
namespace {

using boost::asio::ip::tcp;

// ---- the candidate table ----

using Culprits = std::vector<PerfCulprit> PerfOrderings::*;

struct Candidate {
  std::string_view kind;
  bool (*active)(const PerfFigures&);
  // "critical" or "warn", before the duration rule of the CPU spike.
  bool (*critical)(const PerfFigures&);
  // None for kinds that name no process.
  Culprits culprits;
  std::string (*summary)(std::uint32_t duration, const PerfFigures&, std::string_view culprit);
};

template <class T>
bool at_least(const std::optional<T>& value, T threshold) {
  return value && *value >= threshold;
}

// An absent figure is written as 0.
std::uint32_t figure(const std::optional<std::uint8_t>& value) { return value.value_or(0); }
std::uint32_t figure(const std::optional<std::uint32_t>& value) { return value.value_or(0); }
std::string decimal(std::uint32_t value) { return std::to_string(value); }

bool never(const PerfFigures&) { return false; }

const std::array<Candidate, 5> kCandidates{{
    {"cpu_spike", [](const PerfFigures& f) { return at_least(f.cpu_pct, kCpuSpikePct); },
     [](const PerfFigures& f) { return at_least(f.cpu_pct, kCpuCriticalPct); }, &PerfOrderings::by_cpu,
     [](std::uint32_t duration, const PerfFigures& f, std::string_view culprit) {
       return decimal(duration) + " sn yüksek CPU (%" + decimal(figure(f.cpu_pct)) +
              "): en yoğun süreç `" + std::string(culprit) + "`";
     }},
    {"disk_bottleneck", never, never, &PerfOrderings::by_disk, nullptr},
    {"ram_pressure",
     [](const PerfFigures& f) {
       return at_least(f.ram_pct, kRamPressurePct) ||
              (at_least(f.ram_pct, kRamWithSwapPressurePct) && at_least(f.swap_pct, kSwapPressurePct));
     },
     [](const PerfFigures& f) { return at_least(f.ram_pct, kRamCriticalPct); },
     &PerfOrderings::by_memory,
     [](std::uint32_t duration, const PerfFigures& f, std::string_view culprit) {
       return decimal(duration) + " sn bellek baskısı (RAM %" + decimal(figure(f.ram_pct)) +
              ", Swap %" + decimal(figure(f.swap_pct)) + "): `" + std::string(culprit) + "`";
     }},
    {"thermal_throttle", never, never, &PerfOrderings::by_cpu, nullptr},
    {"net_latency",
     [](const PerfFigures& f) {
       return at_least(f.net_latency_ms, kLatencyWarnMs) || at_least(f.net_loss_pct, kLossWarnPct);
     },
     [](const PerfFigures& f) {
       return at_least(f.net_latency_ms, kLatencyCriticalMs) ||
              at_least(f.net_loss_pct, kLossCriticalPct);
     },
     nullptr,
     [](std::uint32_t duration, const PerfFigures& f, std::string_view) {
       return decimal(duration) + " sn uç nokta ağ gecikmesi (" + decimal(figure(f.net_latency_ms)) +
              " ms, %" + decimal(figure(f.net_loss_pct)) + " kayıp)";
     }},
}};

PerfEvent raise_event(const Candidate& candidate, std::uint32_t streak, const PerfFigures& figures,
                      const PerfOrderings& orderings, std::uint64_t now_secs) {
  static const std::vector<PerfCulprit> kNone;
  const std::vector<PerfCulprit>& rows = candidate.culprits ? orderings.*candidate.culprits : kNone;
  const std::uint32_t duration =
      streak > kMaxU32 / kSecsPerSample ? kMaxU32 : streak * kSecsPerSample;
  const bool critical = candidate.critical(figures) ||
                        (candidate.kind == "cpu_spike" && duration >= kCpuCriticalAfterSecs);
  const std::string_view culprit = rows.empty() ? kNoCulpritName : std::string_view(rows.front().name);

  PerfEvent event;
  event.kind = std::string(candidate.kind);
  event.severity = critical ? "critical" : "warn";
  event.duration_secs = duration;
  event.cpu_pct = figures.cpu_pct;
  event.ram_pct = figures.ram_pct;
  event.swap_pct = figures.swap_pct;
  event.cpu_freq_mhz = figures.cpu_freq_mhz;
  event.net_latency_ms = figures.net_latency_ms;
  event.net_loss_pct = figures.net_loss_pct;
  event.source = std::string(kPerfEventSource);
  event.summary = std::string(
      truncate_scalars(candidate.summary(duration, figures, culprit), kMaxPerfSummaryChars));
  event.culprits.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(rows.size(), kMaxPerfCulprits)));
  event.occurred_at = "@" + std::to_string(now_secs);
  return event;
}

template <class Key>
std::vector<PerfCulprit> resorted(std::vector<PerfCulprit> rows, Key key) {
  stable_sort_by(rows, std::greater<>{}, key);
  return rows;
}

std::optional<std::string> first_name(const std::vector<PerfCulprit>& rows) {
  if (rows.empty()) return std::nullopt;
  return rows.front().name;
}

// ---- the probe ----


bool chooses(ConnectOutcome outcome) { return outcome != ConnectOutcome::failed; }

std::optional<tcp::endpoint> choose_probe_address(const LatencyProbeServices& services) {
  for (const std::string& target : latency_probe_targets(services.portal_base_url())) {
    const auto addresses = services.resolve(target);
    if (addresses.empty()) continue;
    if (chooses(services.connect(addresses.front(), kProbeConnectTimeout).outcome)) {
      return addresses.front();
    }
  }
  return std::nullopt;
}

}  // namespace

PerfFigures machine_figures(const platform::SystemInfo& info) {
  PerfFigures figures;
  if (!info.processors.empty()) figures.cpu_pct = whole_percent(info.global_cpu_pct);
  figures.ram_pct = share_percent(info.memory.used_bytes, info.memory.total_bytes);
  const auto& memory = info.memory;
  const std::uint64_t swap_used =
      memory.swap_free_bytes > memory.swap_total_bytes ? 0
                                                       : memory.swap_total_bytes - memory.swap_free_bytes;
  figures.swap_pct = share_percent(swap_used, memory.swap_total_bytes);
  std::uint64_t highest = 0;
  for (const auto& processor : info.processors) highest = std::max(highest, processor.mhz);
  if (highest > 0) figures.cpu_freq_mhz = saturate_u32(highest);
  return figures;
}

std::vector<PerfCulprit> perf_rows(const std::vector<platform::ProcessInfo>& processes,
                                   std::size_t processor_count, std::uint64_t elapsed_ms) {
  std::vector<PerfCulprit> rows;
  rows.reserve(processes.size());
  for (const auto& process : processes) {
    rows.push_back(PerfCulprit{
        .name = std::string(truncate_scalars(decode_utf8_lossy(process.name), kMaxCulpritNameChars)),
        .pid = process.pid,
        .cpu_pct = machine_cpu_share(process.cpu_pct, processor_count),
        .mem_mb = mebibytes(process.rss_bytes),
        .disk_kb_s = disk_rate_kib_s(process.read_bytes, process.written_bytes, elapsed_ms),
    });
  }
  return rows;
}

PerfOrderings order_perf_rows(std::vector<PerfCulprit> rows) {
  PerfOrderings orderings;
  orderings.by_cpu = resorted(std::move(rows), &PerfCulprit::cpu_pct);
  orderings.by_disk = resorted(orderings.by_cpu, &PerfCulprit::disk_kb_s);
  orderings.by_memory = resorted(orderings.by_disk, &PerfCulprit::mem_mb);
  return orderings;
}

PerfCycle decide_perf_cycle(PerfState& state, const PerfFigures& figures,
                            const PerfOrderings& orderings, std::uint64_t now_secs) {
  PerfCycle cycle;
  cycle.summary.cpu_freq_mhz = figures.cpu_freq_mhz;
  cycle.summary.net_latency_ms = figures.net_latency_ms;
  cycle.summary.net_loss_pct = figures.net_loss_pct;
  cycle.summary.swap_pct = figures.swap_pct;
  cycle.summary.top_cpu_proc = first_name(orderings.by_cpu);
  cycle.summary.top_disk_proc = first_name(orderings.by_disk);
  cycle.summary.top_ram_proc = first_name(orderings.by_memory);

  for (const Candidate& candidate : kCandidates) {
    std::uint32_t& streak = state.active_streak[std::string(candidate.kind)];
    if (!candidate.active(figures)) {
      streak = 0;
      continue;
    }
    if (streak < kMaxU32) ++streak;
    if (streak < kRaiseAfterSamples) continue;
    const auto last = state.last_raised.find(candidate.kind);
    const std::uint64_t last_secs = last == state.last_raised.end() ? 0 : last->second;
    const std::uint64_t since = now_secs > last_secs ? now_secs - last_secs : 0;
    if (since < kReraiseAfterSecs) continue;
    state.last_raised[std::string(candidate.kind)] = now_secs;
    cycle.raised.push_back(raise_event(candidate, streak, figures, orderings, now_secs));
  }
  return cycle;
}

bool is_latency_probe_cycle(std::uint64_t rounds_done) {
  return rounds_done == 0 || (rounds_done + 1) % kLatencyProbeEveryCycles == 0;
}

std::optional<std::string> portal_probe_target(std::string_view url) {
  static constexpr std::array<UrlScheme, 2> kSchemes{{{"https", kHttpsPort}, {"http", kHttpPort}}};
  static constexpr UrlRules kRules{.schemes = kSchemes, .other_schemes = false, .scheme_when_missing = {}};
  const auto parts = read_url(url, kRules);
  if (!parts || !parts->port) return std::nullopt;
  return parts->host + ":" + std::to_string(*parts->port);
}

std::vector<std::string> latency_probe_targets(std::string_view portal_url) {
  std::vector<std::string> targets;
  if (auto portal = portal_probe_target(portal_url)) targets.push_back(std::move(*portal));
  for (const std::string_view resolver : {kFirstPublicResolver, kSecondPublicResolver}) {
    targets.push_back(std::string(resolver) + ":" + std::to_string(kResolverPort));
  }
  return targets;
}

LatencyFigures latency_from_attempts(std::span<const ConnectAttempt> attempts) {
  std::vector<std::uint32_t> samples;
  std::uint32_t failed = 0;
  for (const auto& attempt : attempts) {
    if (!chooses(attempt.outcome)) {
      ++failed;
      continue;
    }
    const auto ms = attempt.took.count();
    samples.push_back(ms < 1 ? 1 : saturate_u32(static_cast<std::uint64_t>(ms)));
  }
  if (samples.empty()) return {};
  std::ranges::sort(samples);
  return LatencyFigures{.latency_ms = samples[samples.size() / 2],
                        .loss_pct = static_cast<std::uint8_t>(failed * 100 / kLatencyAttempts)};
}

LatencyFigures probe_latency(const LatencyProbeServices& services) {
  const auto chosen = choose_probe_address(services);
  if (!chosen) return {};
  std::array<ConnectAttempt, kLatencyAttempts> attempts;
  for (auto& attempt : attempts) attempt = services.connect(*chosen, kProbeConnectTimeout);
  return latency_from_attempts(attempts);
}

ConnectAttempt connect_with_timeout(const tcp::endpoint& endpoint,
                                    std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  auto finish = [&](ConnectOutcome outcome) {
    return ConnectAttempt{outcome, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)};
  };
  UniqueFd socket = platform::open_socket(endpoint.protocol().family(), SOCK_STREAM, 0, platform::SocketBlocking::non_blocking);
  if (!socket.is_open()) return finish(ConnectOutcome::failed);
  int error = 0;
  if (::connect(socket.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd waiting{.fd = socket.get(), .events = POLLOUT, .revents = 0};
      const auto deadline = start + timeout;
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return finish(ConnectOutcome::failed);
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return finish(ConnectOutcome::failed);
      }
      socklen_t length = sizeof error;
      if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
  }
  if (error == 0) return finish(ConnectOutcome::completed);
  return finish(error == ECONNREFUSED ? ConnectOutcome::refused : ConnectOutcome::failed);
}

std::vector<tcp::endpoint> resolve_host_port(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return {};
  std::string_view host = std::string_view(target).substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code error;
  const auto results = resolver.resolve(host, target.substr(colon + 1),
                                        tcp::resolver::numeric_service, error);
  std::vector<tcp::endpoint> endpoints;
  if (error) return endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

LatencyProbeServices real_latency_probe_services() {
  return LatencyProbeServices{
      .portal_base_url =
          [] {
            return settle_portal_base(environment_value(kPortalVariable),
                                             read_machine_setting(machine_setting::portal));
          },
      .resolve = &resolve_host_port,
      .connect = &connect_with_timeout,
  };
}

PerfSampler start_perf_sampler(platform::SystemInfo info) {
  PerfSampler sampler{.info = std::move(info)};
  platform::refresh_processors(sampler.info);
  platform::refresh_memory(sampler.info);
  platform::refresh_processes(sampler.info);
  sampler.previous_refresh = std::chrono::steady_clock::now();
  return sampler;
}

void run_perf_cycle(PerfSampler& sampler, PerfState& state, const LatencyProbeServices& probe,
                    std::uint64_t now_secs) {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t elapsed_ms = elapsed_millis(sampler.previous_refresh, now);
  sampler.previous_refresh = now;
  platform::refresh_processors(sampler.info);
  platform::refresh_memory(sampler.info);
  platform::refresh_processes(sampler.info);

  PerfFigures figures = machine_figures(sampler.info);
  const PerfOrderings orderings = order_perf_rows(
      perf_rows(sampler.info.processes, sampler.info.processors.size(), elapsed_ms));
  if (is_latency_probe_cycle(sampler.rounds_done)) sampler.latency = probe_latency(probe);
  figures.net_latency_ms = sampler.latency.latency_ms;
  figures.net_loss_pct = sampler.latency.loss_pct;

  with_perf_state(state, [&](PerfState& s) {
    PerfCycle cycle = decide_perf_cycle(s, figures, orderings, now_secs);
    store_perf_sample(s, std::move(cycle.summary), std::move(cycle.raised));
    return true;
  });
  ++sampler.rounds_done;
}

void run_perf_sampler() {
  run_perf_sampler(StopToken());
  std::unreachable();
}

void run_perf_sampler(const StopToken& stop) {
  const LatencyProbeServices probe = real_latency_probe_services();
  PerfSampler sampler = start_perf_sampler(platform::make_system_info());
  while (true) {
    if (!stop.sleep_for(kPerfSampleInterval)) return;
    run_perf_cycle(sampler, perf_state(), probe, static_cast<std::uint64_t>(unix_time_now_secs()));
  }
}

namespace {

// The sampler's thread, started once. Its owner is this process-wide record: the
// thread is stopped and joined by `stop_perf_sampler`, or when the record goes at
// process exit, before the state the thread samples into.
struct PerfSamplerThread {
  std::once_flag started;
  std::mutex mutex;
  OwnedThread thread;
};

PerfSamplerThread& perf_sampler_thread() {
  static PerfSamplerThread owner;
  return owner;
}

}  // namespace

void init_perf_state() {
  (void)perf_state();
  auto& owner = perf_sampler_thread();
  std::call_once(owner.started, [&owner] {
    try {
      OwnedThread thread([](StopToken stop) {
        platform::set_current_thread_name(kPerfThreadName);
        run_perf_sampler(stop);
      });
      std::lock_guard lock(owner.mutex);
      owner.thread = std::move(thread);
    } catch (const std::system_error&) {
      // Without the thread there is simply no performance data.
    }
  });
}

void stop_perf_sampler() {
  auto& owner = perf_sampler_thread();
  OwnedThread stopped;
  {
    std::lock_guard lock(owner.mutex);
    stopped = std::move(owner.thread);
  }
}

}  // namespace tarvexo::inventory::perf
