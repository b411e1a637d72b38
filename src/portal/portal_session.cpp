#include "portal/portal_session.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "detection/fim/change_notifier.hpp"
#include "dlp/dlp_policy_apply.hpp"
#include "dlp/dlp_service.hpp"
#include "host/directories.hpp"
#include "foundation/environment.hpp"
#include "host/host_key.hpp"
#include "foundation/log.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "host/tls_trust.hpp"
#include "inventory/perf/perf_sampler.hpp"
#include "trust/identity.hpp"
#include "host/portal_contact.hpp"
#include "portal/session_stop.hpp"
#include "remote/user_notice.hpp"
#include "trust/task_keyring.hpp"
#include "siem/siem_queue.hpp"

namespace tarvexo::portal {
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::chrono::seconds enrol_retry_delay(std::uint64_t attempt) {
  const std::uint64_t last = kEnrolRetryDelays.size() - 1;
  return kEnrolRetryDelays[static_cast<std::size_t>(std::min(attempt, last))];
}

std::uint64_t poll_interval_secs(std::optional<std::uint64_t> last_fast_poll_secs,
                                 std::optional<std::uint64_t> policy_fast_poll_secs) {
  if (last_fast_poll_secs) {
    return std::clamp(*last_fast_poll_secs, kMinFastPollSecs, kMaxFastPollSecs);
  }
  if (policy_fast_poll_secs) {
    return std::clamp(*policy_fast_poll_secs, kMinPolicyPollSecs, kMaxPolicyPollSecs);
  }
  return kDefaultPollSecs;
}

std::string enrolment_marker(std::string_view device_id, std::string_view enroll_key) {
  return std::string(device_id) + ":" + std::string(enroll_key.substr(0, kMarkerKeyChars));
}

namespace {


Result<SharedHttpClient> build_session_client(const SettingLookup& read_setting) {
  HttpClientConfig config;
  config.timeout = kCheckInTimeout;
  config.extra_root_certificates = extra_ca_certificates(read_setting);
  // The portal address rule allows plain HTTP only to a loopback host.
  config.plain_http = PlainHttp::loopback_only;
  return make_http_client(std::move(config));
}

// What the start-up hands to the loop: the session, or none when no valid enrolment
// key is stored.
struct StartedSession {
  std::optional<PortalSession> session;
  bool enrolled = false;
};

// The start-up steps, in order; blocking (files, keys, the modules the policy starts).
Result<StartedSession> start_session(std::string device_id, std::string agent_version,
                                     AgentMode start_mode, const SessionServices& services) {
  const auto& read_setting = services.round.report_services.read_machine_setting;
  const auto& modules = services.round.policy_modules;
  auto key = read_setting(machine_setting::enroll_key);
  if (!key || !trust::is_valid_enroll_key(*key)) return StartedSession{};

  PortalSession session;
  session.start_mode = start_mode;
  session.enrolment_marker = enrolment_marker(device_id, *key);
  session.identity.enroll_key = std::move(*key);
  session.identity.device_id = std::move(device_id);
  session.identity.agent_version = std::move(agent_version);
  session.identity.machine_uid = trust::machine_fingerprint();
  // Without a host key requests go out unsigned.
  if (auto host_key = load_or_create_host_key()) {
    session.identity.host_key = std::make_shared<const HostKey>(std::move(*host_key));
  }
  session.identity.config_dir = agent_config_dir();
  session.state_path = session.identity.config_dir / siem::kSiemStateFileName;
  session.queue_path = session.identity.config_dir / siem::kSiemQueueFileName;

  // The ring serves only the stored policy; later policies load it themselves.
  session.policy = load_stored_policy(session.identity.config_dir, trust::load_task_keyring(),
                                              session.identity.device_id);
  const policy::AgentPolicy& policy = session.policy.policy;
  hand_out_policy_sections(policy, modules);
  // A DLP policy saved from an unsigned reply section comes back only while the
  // policy neither carries its own nor demands signed sections.
  if (!policy.dlp_policy && !policy.require_signed_extensions) services.load_dlp_policy_file();
  services.init_perf_state();

  session.portal_base = settle_portal_base(environment_value(kPortalVariable),
                                                  read_setting(machine_setting::portal));
  session.enroll_url = session.portal_base + std::string(kEnrollPath);
  auto client = build_session_client(read_setting);
  if (!client) return fail(std::move(client.error()));
  session.client = std::move(*client);

  session.collector = siem::load_siem_state(session.state_path);
  session.local_responses = std::make_shared<LocalResponseCell>();
  session.canary_guard = services.init_canary_guard();
  hand_out_detection_modules(policy, session.identity.config_dir, session.canary_guard,
                                     session.fim_watcher, modules);

  const bool enrolled = read_setting(machine_setting::enrolled) == session.enrolment_marker;
  return StartedSession{std::move(session), enrolled};
}

AgentMode current_mode(const PortalSession& session, const SessionServices& services) {
  return round_mode(session.start_mode, services.round.report_services.read_machine_setting(
                                            machine_setting::agent_mode));
}

// What a round goes on with when its detection job fails: no events, nothing to
// isolate, and the session's own collector state and canary guard, so both stay.
DetectionResult empty_detection_result(const PortalSession& session, RoundKind kind) {
  DetectionResult result;
  result.collector_state = session.collector;
  result.canary_guard = detection::clone_canary_guard_state(session.canary_guard);
  if (kind != RoundKind::quick) result.status = inventory::SystemStatus{};
  if (kind == RoundKind::enrolment) result.inventory = inventory::MacInventory{};
  return result;
}

template <class Job>
asio::awaitable<DetectionResult> run_detection_job(const PortalSession& session, RoundKind kind,
                                                   Job job) {
  auto result = co_await run_blocking(std::move(job));
  co_await stop_if_cancelled();
  if (!result) co_return empty_detection_result(session, kind);
  co_return std::move(*result);
}

// Enrolment attempts until one is accepted (true) or refused (false).
asio::awaitable<bool> enrol(PortalSession& session, const SessionServices& services) {
  while (true) {
    const auto wait = enrol_retry_delay(session.enrol_attempt);
    if (session.enrol_attempt < std::numeric_limits<std::uint64_t>::max()) ++session.enrol_attempt;
    if (wait.count() > 0) {
      co_await services.enrol_wait(wait);
      co_await stop_if_cancelled();
    }
    auto job = [initial = services.detection.initial, collector = session.collector,
                policy = session.policy.policy,
                guard = detection::clone_canary_guard_state(session.canary_guard)]() mutable {
      return initial(std::move(collector), std::move(policy), std::move(guard));
    };
    DetectionResult result =
        co_await run_detection_job(session, RoundKind::enrolment, std::move(job));
    const AgentMode mode = current_mode(session, services);
    const RoundEnd end = co_await run_check_in_round(session, RoundKind::enrolment, mode,
                                                     std::move(result), services.round);
    if (end == RoundEnd::refused) co_return false;
    if (end == RoundEnd::accepted) co_return true;
  }
}

asio::awaitable<RoundEnd> full_round(PortalSession& session, const SessionServices& services) {
  const bool collect_inventory =
      session.refresh_requested || session.full_rounds % kInventoryEveryFullRounds == 0;
  const bool rootkit_scan = collect_inventory && session.policy.policy.rootkit_scan;
  session.refresh_requested = false;
  auto job = [inventory_cycle = services.detection.inventory, collector = session.collector,
              policy = session.policy.policy,
              guard = detection::clone_canary_guard_state(session.canary_guard),
              local_responses = session.local_responses, base = session.portal_base,
              collect_inventory, rootkit_scan, mode = current_mode(session, services)]() mutable {
    return inventory_cycle(std::move(collector), std::move(policy), std::move(guard),
                           std::move(local_responses), std::move(base), collect_inventory,
                           rootkit_scan, mode);
  };
  DetectionResult result = co_await run_detection_job(session, RoundKind::full, std::move(job));
  // The report and the tasks go by the mode as it stands after the job.
  const AgentMode mode = current_mode(session, services);
  co_return co_await run_check_in_round(session, RoundKind::full, mode, std::move(result),
                                        services.round);
}

asio::awaitable<RoundEnd> quick_round(PortalSession& session, const SessionServices& services) {
  const AgentMode mode = current_mode(session, services);
  auto job = [baseline = services.detection.baseline, collector = session.collector,
              policy = session.policy.policy,
              guard = detection::clone_canary_guard_state(session.canary_guard),
              local_responses = session.local_responses, base = session.portal_base,
              mode]() mutable {
    return baseline(std::move(collector), std::move(policy), std::move(guard),
                    std::move(local_responses), std::move(base), mode);
  };
  DetectionResult result = co_await run_detection_job(session, RoundKind::quick, std::move(job));
  co_return co_await run_check_in_round(session, RoundKind::quick, mode, std::move(result),
                                        services.round);
}

asio::awaitable<void> poll_sleep(PortalSession& session, const SessionServices& services) {
  session.poll_interval_secs =
      poll_interval_secs(session.last_fast_poll_secs, session.policy.policy.fast_poll_secs);
  session.woken_early = false;
  const bool woken = co_await services.poll_sleep(std::chrono::seconds(session.poll_interval_secs));
  co_await stop_if_cancelled();
  // An early wake adds no time: file changes bring quick rounds, not the full one.
  if (woken) {
    session.woken_early = true;
  } else {
    session.polled_secs += session.poll_interval_secs;
  }
}

// Full rounds, poll sleeps and quick rounds until the portal refuses a check-in.
asio::awaitable<void> steady_cycle(PortalSession& session, const SessionServices& services) {
  session.full_rounds = 0;
  session.refresh_requested = true;
  bool full_next = true;
  while (true) {
    if (full_next) {
      if (co_await full_round(session, services) == RoundEnd::refused) co_return;
      ++session.full_rounds;
      if (session.refresh_requested) continue;
      session.polled_secs = 0;
    }
    co_await poll_sleep(session, services);
    if (co_await quick_round(session, services) == RoundEnd::refused) co_return;
    full_next = session.refresh_requested || session.polled_secs > kFullRoundAfterPolledSecs;
  }
}

asio::awaitable<void> wait_for(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> sleep_until_file_change(std::chrono::seconds duration) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, duration);
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto& notifier = detection::fim::fim_change_notifier();
  // The watcher's thread only raises the flag and hands the cancel to the executor.
  const auto subscription = notifier.subscribe([timer, woken, executor] {
    woken->store(true);
    asio::post(executor, [timer] { timer->cancel(); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  notifier.unsubscribe(subscription);
  co_return woken->load();
}

asio::awaitable<Result<void>> run_session(std::string device_id, std::string agent_version,
                                          AgentMode start_mode, SessionServices services) {
  // The job holds its own copies: a cancelled session does not wait for it to end.
  auto start = [device_id = std::move(device_id), agent_version = std::move(agent_version),
                start_mode,
                services] { return start_session(device_id, agent_version, start_mode, services); };
  auto started = co_await run_blocking(std::move(start));
  co_await stop_if_cancelled();
  if (!started) co_return fail(std::move(started.error()));
  if (!started->session) co_return Result<void>{};
  PortalSession session = std::move(*started->session);
  if (!started->enrolled && !co_await enrol(session, services)) co_return Result<void>{};
  co_await steady_cycle(session, services);
  co_return Result<void>{};
}

}  // namespace

SessionServices agent_session_services(std::shared_ptr<dlp::DlpService> dlp) {
  SessionServices services;
  services.round = agent_round_services(dlp);
  services.detection.initial = [](siem::SiemCollector collector, policy::AgentPolicy policy,
                                  detection::CanaryGuard guard) {
    return run_initial_collection(std::move(collector), std::move(policy), std::move(guard));
  };
  services.detection.inventory = [](siem::SiemCollector collector, policy::AgentPolicy policy,
                                    detection::CanaryGuard guard,
                                    SharedLocalResponseState local_responses, std::string base,
                                    bool collect_inventory, bool rootkit_scan, AgentMode mode) {
    return run_inventory_detection_cycle(std::move(collector), std::move(policy), std::move(guard),
                                         std::move(local_responses), std::move(base),
                                         collect_inventory, rootkit_scan, mode);
  };
  services.detection.baseline = [](siem::SiemCollector collector, policy::AgentPolicy policy,
                                   detection::CanaryGuard guard,
                                   SharedLocalResponseState local_responses, std::string base,
                                   AgentMode mode) {
    return run_baseline_detection_cycle(std::move(collector), std::move(policy), std::move(guard),
                                        std::move(local_responses), std::move(base), mode);
  };
  services.init_canary_guard = &detection::init_canary_guard;
  services.load_dlp_policy_file = [dlp] { dlp::load_dlp_policy_file(*dlp); };
  services.init_perf_state = &inventory::perf::init_perf_state;
  services.enrol_wait = &wait_for;
  services.poll_sleep = &sleep_until_file_change;
  return services;
}

asio::awaitable<Result<void>> run_portal_session_with(std::string device_id,
                                                      std::string agent_version,
                                                      AgentMode start_mode,
                                                      SessionServices services) {
  // Cancellation unwinds the session as operation_aborted; nothing else is expected to
  // be thrown, but no exception leaves the session.
  std::optional<std::string> failure;
  try {
    co_return co_await run_session(std::move(device_id), std::move(agent_version), start_mode,
                                   std::move(services));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "portal session failed";
  }
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void>{};
}

asio::awaitable<void> run_portal_session(std::string device_id, std::string agent_version,
                                         AgentMode start_mode) {
  // The DLP service runs on the runtime itself, not on the session's strand.
  auto runtime = current_runtime_executor();
  auto executor = runtime ? *runtime : co_await asio::this_coro::executor;
  auto settings = co_await run_blocking(&dlp::agent_dlp_service_settings);
  // Only a cancelled start fails here.
  if (!settings) co_return;
  settings->show_notice = [](const json::Value& notice) { (void)remote::show_user_notice(notice); };
  auto dlp = dlp::make_dlp_service(std::move(executor), std::move(*settings));
  auto ended = co_await run_portal_session_with(std::move(device_id), std::move(agent_version),
                                                start_mode, agent_session_services(dlp));
  if (!ended) log_error(kSessionLogTarget, ended.error().message);
  // A cancelled session still waits for its DLP service to end.
  co_await asio::this_coro::reset_cancellation_state();
  co_await dlp::stop_dlp_service(*dlp);
}

}  // namespace tarvexo::portal
