#include "portal/check_in_round.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <utility>

#include "portal/probe_upload.hpp"
#include "host/agent_log.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "portal/action_executor.hpp"
#include "portal/full_report.hpp"
#include "portal/quick_report.hpp"
#include "portal/session_stop.hpp"
#include "portal/task_round.hpp"
#include "siem/siem_queue.hpp"

namespace tarvexo::portal {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using detection::SecurityEvent;

bool canary_active(const detection::CanaryGuard& guard) { return guard.enabled && guard.active; }

AgentMode round_mode(AgentMode start_mode, const std::optional<std::string>& stored_mode) {
  // Unknown or absent counts as the least restrictive mode: the start mode decides.
  const AgentMode stored =
      stored_mode ? parse_agent_mode(*stored_mode).value_or(AgentMode::full) : AgentMode::full;
  return more_restrictive_mode(stored, start_mode);
}

EventHandOver hand_over_events(std::vector<SecurityEvent> queued,
                               std::span<const SecurityEvent> fresh) {
  EventHandOver hand_over;
  hand_over.queued_in_report = std::min(queued.size(), kMaxQueuedEventsInReport);
  queued.resize(hand_over.queued_in_report);
  hand_over.report_events = std::move(queued);
  hand_over.fresh_in_report =
      std::min(fresh.size(), kMaxEventsInReport - hand_over.queued_in_report);
  for (std::size_t i = 0; i < hand_over.fresh_in_report; ++i) {
    hand_over.report_events.push_back(detection::clone_security_event(fresh[i]));
  }
  return hand_over;
}

void settle_delivered_events(const fs::path& queue_path, const EventHandOver& hand_over,
                             std::span<const SecurityEvent> fresh) {
  siem::ack_siem_queue(queue_path, hand_over.queued_in_report);
  if (fresh.size() > hand_over.fresh_in_report) {
    siem::append_siem_queue(queue_path, fresh.subspan(hand_over.fresh_in_report));
  }
}

void settle_retried_events(const fs::path& queue_path, std::span<const SecurityEvent> fresh) {
  siem::append_siem_queue(queue_path, fresh);
}

RoundServices agent_round_services(std::shared_ptr<dlp::DlpService> dlp) {
  RoundServices services;
  services.check_in = &portal_check_in;
  services.run_task_round = [dlp](std::vector<trust::EnrollTask> tasks, SharedHttpClient client,
                                  std::string portal_base_url, std::string enroll_key,
                                  std::string device_id, std::shared_ptr<const HostKey> host_key,
                                  AgentMode mode) {
    TaskRoundEnvironment environment = default_task_round_environment();
    // The actions' blocking jobs hold the service: a cancelled round does not wait for them.
    environment.runners.run_response_action = [dlp](const KnownTaskKind& kind,
                                                     const std::optional<json::Value>& payload) {
      return run_session_task_kind_action(kind, payload, *dlp);
    };
    return run_task_round(std::move(tasks), std::move(client), std::move(portal_base_url),
                          std::move(enroll_key), std::move(device_id), std::move(host_key), mode,
                          std::move(environment));
  };
  services.network_probe_pass = &network_probe_pass_task;
  services.run_canary_isolation = [](std::string portal_base_url) {
    return run_canary_isolation(std::move(portal_base_url));
  };
  services.policy_modules = agent_policy_modules(dlp);
  services.report_services = agent_report_services(dlp);
  services.take_perf_events = &inventory::perf::take_perf_events;
  services.requeue_perf_events = &inventory::perf::requeue_perf_events;
  services.read_perf_summary = &inventory::perf::read_perf_summary;
  services.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  return services;
}

namespace {

std::vector<SecurityEvent> fresh_events(DetectionResult& result) {
  std::vector<SecurityEvent> fresh = std::move(result.events);
  fresh.insert(fresh.end(), std::make_move_iterator(result.canary_events.begin()),
               std::make_move_iterator(result.canary_events.end()));
  return fresh;
}

// The queue is read on the pool: it may hold thousands of events.
asio::awaitable<std::vector<SecurityEvent>> load_queue(fs::path queue_path) {
  auto job = [queue_path = std::move(queue_path)] { return siem::load_siem_queue(queue_path); };
  auto queued = co_await run_blocking(std::move(job));
  co_await stop_if_cancelled();
  if (!queued) co_return std::vector<SecurityEvent>{};
  co_return std::move(*queued);
}

asio::awaitable<void> isolate_after_canary_trip(const PortalSession& session,
                                                const RoundServices& services) {
  auto job = [isolate = services.run_canary_isolation, base = session.portal_base] {
    (void)isolate(base);
  };
  // Failure included, the outcome is not looked at: the round goes on.
  (void)co_await run_blocking(std::move(job));
  co_await stop_if_cancelled();
}

struct BuiltReport {
  json::Value body;
  ReportDrains drains;
};

// A job that left log lines for the Sigma rules' next pass has something to say: its
// collector state holds them, and a skipped round would drop it.
bool quick_round_has_nothing_to_say(const PortalSession& session, AgentMode mode,
                                    const DetectionResult& result,
                                    std::span<const SecurityEvent> fresh,
                                    const EventHandOver& hand_over,
                                    std::span<const inventory::perf::PerfEvent> perf_events) {
  return mode == AgentMode::full && !session.woken_early && !session.last_fast_poll_secs &&
         fresh.empty() && hand_over.queued_in_report == 0 && perf_events.empty() &&
         result.collector_state.sigma_pending_lines.empty();
}

// None when the report could not be built; the round then goes on as a retry, so that
// its events wait in the queue.
asio::awaitable<std::optional<BuiltReport>> build_report(
    const PortalSession& session, RoundKind kind, AgentMode mode, DetectionResult& result,
    std::vector<SecurityEvent> events, std::vector<inventory::perf::PerfEvent> perf_events,
    const RoundServices& services) {
  // The report reads machine settings, the peer cache and other modules' queues.
  auto job = [kind, mode, identity = session.identity, active = canary_active(session.canary_guard),
              version = session.policy.policy.version, status = std::move(result.status),
              inventory = std::move(result.inventory), events = std::move(events),
              perf_events = std::move(perf_events), report_services = services.report_services,
              read_perf_summary = services.read_perf_summary]() {
    const auto summary = read_perf_summary();
    if (kind == RoundKind::quick) {
      return BuiltReport{build_quick_report(identity, mode, active, version, events, perf_events,
                                            summary, report_services),
                         {}};
    }
    FullReport full = build_full_report(
        identity, kind != RoundKind::enrolment, mode, status.value_or(inventory::SystemStatus{}),
        inventory, events, active, version, summary, perf_events, report_services);
    return BuiltReport{std::move(full.body), std::move(full.drains)};
  };
  // It drains other modules' queues: the round must get hold of what it took.
  auto built = co_await run_blocking_to_end(std::move(job));
  if (!built) co_return std::nullopt;
  co_return std::move(*built);
}

// The collector state of an answered check-in becomes the session's and is saved
// together with the queue's settlement, in one job that the round waits out even when
// the session is cancelled meanwhile: a read position saved past events that never
// reached the queue would lose them for good. The queue goes first, so that a crash
// between the two writes repeats events rather than dropping them. A failed save is
// left to the next one.
template <class SettleQueue>
asio::awaitable<void> keep_collector_state(PortalSession& session, siem::SiemCollector state,
                                           SettleQueue settle_queue) {
  session.collector = std::move(state);
  auto job = [settle_queue = std::move(settle_queue), state = session.collector,
              path = session.state_path] {
    settle_queue();
    (void)siem::save_siem_state(state, path);
  };
  // A pool that refuses the job (stopping, or out of threads, which it logs) leaves
  // both files as they were.
  (void)co_await run_blocking_to_end(std::move(job));
}

// What the report took from other modules goes back to them when the portal did not
// take the report.
void give_back(std::vector<inventory::perf::PerfEvent> perf_events, ReportDrains drains,
               const RoundServices& services) {
  if (!perf_events.empty()) services.requeue_perf_events(std::move(perf_events));
  if (!drains.dlp_incidents.empty() || !drains.metering_deltas.empty()) {
    put_back_report_drains(std::move(drains), services.report_services);
  }
}

struct UnsignedSections {
  std::optional<std::string> software_center_url;
  std::optional<delivery::peercache::DeliveryPolicyConfig> delivery_policy;
  std::optional<dlp::DlpPolicyConfig> dlp_policy;
  std::vector<std::string> metering_rules;
};

// The reply's own copies of sections the signed policy may carry. A section the policy
// carries always wins; a policy that demands signed extensions takes none of them.
UnsignedSections unsigned_sections_to_apply(const policy::AgentPolicy& policy, EnrollReply& reply) {
  UnsignedSections sections;
  if (policy.require_signed_extensions) return sections;
  if (!policy.software_center_url)
    sections.software_center_url = std::move(reply.software_center_url);
  if (!policy.delivery_policy) sections.delivery_policy = std::move(reply.delivery_policy);
  if (!policy.dlp_policy) sections.dlp_policy = std::move(reply.dlp_policy);
  if (policy.metering_rules.empty()) sections.metering_rules = std::move(reply.metering_rules);
  return sections;
}

// What applying a policy may replace. It is shared with the job on the pool, so that it
// comes back to the session whatever becomes of the job, unless the session is
// cancelled meanwhile.
struct PolicyInForce {
  AppliedPolicy policy;
  detection::CanaryGuard canary_guard;
  std::optional<detection::fim::FimWatcherHandle> fim_watcher;
  bool applied = false;
};

asio::awaitable<bool> apply_reply_policy(PortalSession& session,
                                         std::optional<policy::SignedAgentPolicy> envelope,
                                         const RoundServices& services) {
  if (!envelope) co_return false;
  auto in_force = std::make_shared<PolicyInForce>(PolicyInForce{
      std::move(session.policy), std::move(session.canary_guard), std::move(session.fim_watcher)});
  auto job = [in_force, envelope = std::move(envelope), device_id = session.identity.device_id,
              config_dir = session.identity.config_dir,
              modules = services.policy_modules]() mutable {
    in_force->applied =
        apply_signed_policy(device_id, config_dir, std::move(envelope), in_force->policy,
                                    in_force->canary_guard, in_force->fim_watcher, modules);
  };
  // A job the pool did not run leaves `applied` false: the policy in force stays.
  (void)co_await run_blocking(std::move(job));
  co_await stop_if_cancelled();
  session.policy = std::move(in_force->policy);
  session.canary_guard = std::move(in_force->canary_guard);
  session.fim_watcher = std::move(in_force->fim_watcher);
  co_return in_force->applied;
}

asio::awaitable<void> record_enrolment(const PortalSession& session) {
  auto job = [marker = session.enrolment_marker] {
    // A failed write only means that the next run of the session enrols again.
    (void)write_machine_settings({{std::string(machine_setting::enrolled), marker}});
    append_agent_log(agent_log_tag::enroll, kRegisteredMessage);
  };
  // As with a failed write, a job the pool did not run means enrolling again next run.
  (void)co_await run_blocking(std::move(job));
  co_await stop_if_cancelled();
}

std::vector<netprobe::AssignedNetworkProbe> probes_to_pass(
    const policy::AgentPolicy& policy, EnrollReply& reply) {
  if (!policy.network_probes.empty()) {
    return netprobe::clone_assigned_probe_list(policy.network_probes);
  }
  if (!policy.require_signed_extensions) return std::move(reply.network_probes);
  return {};
}

asio::awaitable<void> maybe_start_probe_pass(PortalSession& session, RoundKind kind,
                                             EnrollReply& reply, const RoundServices& services) {
  auto probes = probes_to_pass(session.policy.policy, reply);
  if (probes.empty()) co_return;
  const auto now = services.monotonic_now();
  const bool due = kind == RoundKind::enrolment || !session.last_probe_pass ||
                   now - *session.last_probe_pass >= kProbePassInterval;
  if (!due) co_return;
  // Detached and without the session's cancellation: a started pass runs on by itself.
  asio::co_spawn(co_await asio::this_coro::executor,
                 services.network_probe_pass(std::move(probes), session.client, session.portal_base,
                                             session.identity.enroll_key,
                                             session.identity.device_id, session.identity.host_key),
                 asio::detached);
  session.last_probe_pass = now;
}

}  // namespace

asio::awaitable<void> hand_out_reply(PortalSession& session, RoundKind kind, AgentMode mode,
                                     EnrollReply reply, const RoundServices& services) {
  const bool policy_applied =
      co_await apply_reply_policy(session, std::move(reply.agent_policy), services);
  if (policy_applied && kind != RoundKind::enrolment) session.refresh_requested = true;

  UnsignedSections sections = unsigned_sections_to_apply(session.policy.policy, reply);
  auto apply_job = [sections = std::move(sections), modules = services.policy_modules] {
    hand_out_policy_sections(sections, modules);
  };
  // The sections report nothing; ones the pool did not hand out wait for the next reply.
  (void)co_await run_blocking(std::move(apply_job));
  co_await stop_if_cancelled();

  // An absent value clears an earlier one: the policy's interval applies again.
  session.last_fast_poll_secs = reply.fast_poll_secs;

  if (kind == RoundKind::enrolment) co_await record_enrolment(session);

  if (kind == RoundKind::enrolment || !reply.tasks.empty()) {
    const bool wants_full_report = co_await services.run_task_round(
        std::move(reply.tasks), session.client, session.portal_base, session.identity.enroll_key,
        session.identity.device_id, session.identity.host_key, mode);
    co_await stop_if_cancelled();
    if (wants_full_report && kind != RoundKind::enrolment) session.refresh_requested = true;
  }

  if (kind != RoundKind::quick) co_await maybe_start_probe_pass(session, kind, reply, services);
}

asio::awaitable<RoundEnd> run_check_in_round(PortalSession& session, RoundKind kind, AgentMode mode,
                                             DetectionResult result,
                                             const RoundServices& services) {
  session.canary_guard = std::move(result.canary_guard);
  const std::vector<SecurityEvent> fresh = fresh_events(result);

  EventHandOver hand_over = hand_over_events(co_await load_queue(session.queue_path), fresh);

  if (result.isolate_request && mode != AgentMode::siem) {
    co_await isolate_after_canary_trip(session, services);
  }

  std::vector<inventory::perf::PerfEvent> perf_events = services.take_perf_events();

  if (kind == RoundKind::quick &&
      quick_round_has_nothing_to_say(session, mode, result, fresh, hand_over, perf_events)) {
    // The job's collector state is dropped: the next job reads again from the last
    // saved state.
    co_return RoundEnd::skipped;
  }

  // From here until the events, the collector state and what the report takes from
  // other modules are settled, a cancellation must not cut the round short: they would
  // be lost between the portal and the queue. Asio refuses every wait of a cancelled
  // coroutine, so that refusal is lifted until then, and the cancellation is looked at
  // afterwards.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<BuiltReport> report = co_await build_report(
      session, kind, mode, result, std::move(hand_over.report_events), perf_events, services);

  CheckInOutcome outcome;  // retry, unless the portal says otherwise
  // A session cancelled while its report was built does not send it.
  const bool cancelled = co_await session_cancelled();
  if (report && !cancelled) {
    outcome = co_await services.check_in(session.client, session.enroll_url,
                                         std::move(report->body), session.identity.enroll_key,
                                         session.identity.device_id, session.identity.host_key);
  }
  ReportDrains drains = report ? std::move(report->drains) : ReportDrains{};
  if (!outcome.accepted()) give_back(std::move(perf_events), std::move(drains), services);

  if (outcome.retry()) {
    auto settle_queue = [path = session.queue_path, fresh] { settle_retried_events(path, fresh); };
    co_await keep_collector_state(session, std::move(result.collector_state),
                                  std::move(settle_queue));
  } else if (outcome.accepted()) {
    if (kind == RoundKind::enrolment) {
      result.collector_state.fim_policy_version = session.policy.policy.version;
    }
    auto settle_queue = [path = session.queue_path, hand_over, fresh] {
      settle_delivered_events(path, hand_over, fresh);
    };
    co_await keep_collector_state(session, std::move(result.collector_state),
                                  std::move(settle_queue));
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  co_await stop_if_cancelled();

  if (outcome.refused()) co_return RoundEnd::refused;
  if (outcome.retry()) co_return RoundEnd::retry;
  co_await hand_out_reply(session, kind, mode, std::move(outcome.reply), services);
  co_return RoundEnd::accepted;
}

}  // namespace tarvexo::portal
