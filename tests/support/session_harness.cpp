#include "support/session_harness.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "host/directories.hpp"
#include "host/host_key.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "host/tls_trust.hpp"
#include "siem/siem_queue.hpp"
#include "host/portal_contact.hpp"

namespace tarvexo::test {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using portal::DetectionResult;
using portal::RoundKind;

void SessionRecord::add(std::string call) {
  std::lock_guard lock(mutex);
  calls.push_back(std::move(call));
}

std::vector<std::string> SessionRecord::snapshot() {
  std::lock_guard lock(mutex);
  return calls;
}

namespace {

// Lets the other work of the runtime go on, as a real wait would.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> fake_enrol_wait(std::shared_ptr<FakeSessionClock> clock,
                                      std::chrono::seconds duration) {
  {
    std::lock_guard lock(clock->mutex);
    clock->enrol_waits.push_back(duration);
    clock->now += duration;
  }
  co_await yield_once();
}

asio::awaitable<bool> fake_poll_sleep(std::shared_ptr<FakeSessionClock> clock,
                                      std::chrono::seconds duration) {
  bool woken = false;
  {
    std::lock_guard lock(clock->mutex);
    const std::size_t index = clock->poll_sleeps.size();
    clock->poll_sleeps.push_back(duration);
    woken = std::ranges::find(clock->wake_early_at, index) != clock->wake_early_at.end();
    // A file change is taken to come a second into the sleep.
    clock->now += woken ? std::chrono::seconds(1) : duration;
  }
  co_await yield_once();
  co_return woken;
}

asio::awaitable<bool> fake_task_round(
    std::shared_ptr<SessionRecord> record,
    std::function<bool(const std::vector<trust::EnrollTask>&)> answer,
    std::vector<trust::EnrollTask> tasks) {
  record->add("task_round:" + std::to_string(tasks.size()));
  co_await yield_once();
  co_return answer ? answer(tasks) : false;
}

asio::awaitable<void> fake_probe_pass(std::shared_ptr<SessionRecord> record, std::size_t probes) {
  record->add("probe_pass:" + std::to_string(probes));
  co_await yield_once();
}

portal::PolicyModules recording_modules(std::shared_ptr<SessionRecord> record) {
  portal::PolicyModules modules;
  modules.publish_software_center_url = [record](std::string_view url) {
    record->add("publish_software_center_url:" + std::string(url));
  };
  modules.apply_peer_cache_policy = [record](const auto&) {
    record->add("apply_peer_cache_policy");
  };
  modules.apply_dlp_policy = [record](const auto&) { record->add("apply_dlp_policy"); };
  modules.set_metering_rules = [record](const std::vector<std::string>& rules) {
    record->add("set_metering_rules:" + std::to_string(rules.size()));
  };
  modules.setup_canary_dirs = [record](detection::CanaryGuard& guard, const auto&,
                                       bool auto_isolate) {
    guard.auto_isolate = auto_isolate;
    record->add("setup_canary_dirs");
  };
  modules.start_honeypot_listeners = [record](auto) { record->add("start_honeypot_listeners"); };
  modules.apply_platform_policies = [record](const auto&, const auto&) {
    record->add("apply_platform_policies");
  };
  modules.stop_fim_watcher = [record](detection::fim::FimWatcherHandle) {
    record->add("stop_fim_watcher");
  };
  modules.start_realtime_fim_watch = [record](const auto&, const auto&) {
    record->add("start_realtime_fim_watch");
    return std::optional<detection::fim::FimWatcherHandle>{};
  };
  return modules;
}

}  // namespace

DetectionResult nothing_found(const DetectionCall& call, const detection::CanaryGuard& guard) {
  DetectionResult result;
  result.collector_state = call.collector;
  result.canary_guard = guard;
  if (call.kind != RoundKind::quick) result.status = inventory::SystemStatus{};
  if (call.kind == RoundKind::enrolment || call.collect_inventory) {
    result.inventory = inventory::MacInventory{};
  }
  return result;
}

SessionHarness::SessionHarness() {
  detect = &nothing_found;
  env.set(kConfigDirVariable, (dirs / "config").string());
  env.set(kStateDirVariable, (dirs / "state").string());
  env.set("HOME", (dirs / "home").string());
  env.unset("XDG_CONFIG_HOME").unset("APPDATA").unset(kCaFileVariable);
  for (const char* name : kProxyVariables) env.unset(name);
  env.set(kPortalVariable, portal.base_url());
  fs::create_directories(dirs / "home");
}

SessionHarness::~SessionHarness() = default;

fs::path SessionHarness::config_dir() const { return dirs / "config"; }
fs::path SessionHarness::queue_path() const { return config_dir() / siem::kSiemQueueFileName; }
fs::path SessionHarness::state_path() const { return config_dir() / siem::kSiemStateFileName; }

void SessionHarness::store_setting(std::string key, std::string value) {
  auto written = write_machine_settings({{std::move(key), std::move(value)}});
  if (!written) throw std::runtime_error(written.error().message);
}

void SessionHarness::store_enroll_key() {
  store_setting(std::string(machine_setting::enroll_key), std::string(kSessionEnrollKey));
}

void SessionHarness::mark_enrolled() {
  store_setting(std::string(machine_setting::enrolled),
                portal::enrolment_marker(kSessionDeviceId, kSessionEnrollKey));
}

void SessionHarness::refuse_after_script() {
  portal.set_default(std::string(portal::kEnrollPath),
                     FakePortal::json_reply(json::Value::object(), 403));
}

portal::SessionServices SessionHarness::services() {
  if (!dlp) {
    dlp::DlpServiceSettings settings;
    settings.config_dir = config_dir();
    settings.host_layout = {root.path(), {}};
    dlp = dlp::make_dlp_service(dlp_context.get_executor(), std::move(settings));
  }
  portal::SessionServices services = portal::agent_session_services(dlp);
  auto record = this->record;
  auto clock = this->clock;
  auto detect = this->detect;
  auto note = [record](DetectionCall call) {
    std::lock_guard lock(record->mutex);
    record->detections.push_back(std::move(call));
  };

  services.detection.initial = [detect, note](siem::SiemCollector collector, policy::AgentPolicy,
                                              detection::CanaryGuard guard) {
    DetectionCall call{RoundKind::enrolment, true, false, std::nullopt, std::move(collector)};
    note(call);
    return detect(call, guard);
  };
  services.detection.inventory =
      [detect, note](siem::SiemCollector collector, policy::AgentPolicy,
                     detection::CanaryGuard guard, portal::SharedLocalResponseState, std::string,
                     bool collect_inventory, bool rootkit_scan, AgentMode mode) {
        DetectionCall call{RoundKind::full, collect_inventory, rootkit_scan, mode,
                           std::move(collector)};
        note(call);
        return detect(call, guard);
      };
  services.detection.baseline = [detect, note](siem::SiemCollector collector, policy::AgentPolicy,
                                               detection::CanaryGuard guard,
                                               portal::SharedLocalResponseState, std::string,
                                               AgentMode mode) {
    DetectionCall call{RoundKind::quick, false, false, mode, std::move(collector)};
    note(call);
    return detect(call, guard);
  };
  services.init_canary_guard = [] { return detection::CanaryGuard{}; };
  services.load_dlp_policy_file = [record] { record->add("load_dlp_policy_file"); };
  services.init_perf_state = [record] { record->add("init_perf_state"); };
  services.enrol_wait = [clock](std::chrono::seconds d) { return fake_enrol_wait(clock, d); };
  services.poll_sleep = [clock](std::chrono::seconds d) { return fake_poll_sleep(clock, d); };

  portal::RoundServices& round = services.round;
  round.run_task_round = [record, answer = task_round_answer](
                             std::vector<trust::EnrollTask> tasks, SharedHttpClient, std::string,
                             std::string, std::string, std::shared_ptr<const HostKey>, AgentMode) {
    return fake_task_round(record, answer, std::move(tasks));
  };
  round.network_probe_pass =
      [record](std::vector<netprobe::AssignedNetworkProbe> probes, SharedHttpClient,
               std::string, std::string, std::string,
               std::shared_ptr<const HostKey>) { return fake_probe_pass(record, probes.size()); };
  round.run_canary_isolation = [record](std::string) {
    record->add("canary_isolation");
    return ActionResult{true, ""};
  };
  round.policy_modules = recording_modules(record);
  round.take_perf_events = [] { return std::vector<inventory::perf::PerfEvent>{}; };
  round.requeue_perf_events = [](std::vector<inventory::perf::PerfEvent>) {};
  round.read_perf_summary = [] { return std::optional<inventory::perf::PerfSummary>{}; };
  round.monotonic_now = [clock] {
    std::lock_guard lock(clock->mutex);
    return clock->now;
  };
  return services;
}

Result<void> SessionHarness::run(AgentMode start_mode, std::chrono::milliseconds limit) {
  Runtime runtime;
  return runtime.run_until_complete(
      portal::run_portal_session_with(std::string(kSessionDeviceId), "0.5.33", start_mode,
                                      services()),
      limit);
}

std::vector<json::Value> SessionHarness::check_ins() const {
  std::vector<json::Value> out;
  for (const auto& request : portal.requests_to(portal::kEnrollPath)) {
    out.push_back(request.json.value_or(json::Value()));
  }
  return out;
}

portal::PortalSession SessionHarness::make_session(AgentMode start_mode) {
  portal::PortalSession session;
  session.identity.enroll_key = std::string(kSessionEnrollKey);
  session.identity.device_id = std::string(kSessionDeviceId);
  session.identity.agent_version = "0.5.33";
  session.identity.config_dir = config_dir();
  if (auto key = load_or_create_host_key()) {
    session.identity.host_key = std::make_shared<const HostKey>(std::move(*key));
  }
  session.start_mode = start_mode;
  session.enrolment_marker = portal::enrolment_marker(kSessionDeviceId, kSessionEnrollKey);
  session.state_path = state_path();
  session.queue_path = queue_path();
  session.portal_base = portal.base_url();
  session.enroll_url = portal.url(portal::kEnrollPath);
  session.client = portal.client();
  session.local_responses = std::make_shared<portal::LocalResponseCell>();
  return session;
}

std::string report_kind(const json::Value& report) {
  if (!report.contains("hostname")) return "quick";
  return report.value("heartbeat", false) ? "full" : "full-enrol";
}

std::vector<std::string> event_summaries(const json::Value& report) {
  std::vector<std::string> out;
  if (!report.contains("security_events")) return out;
  for (const auto& event : report["security_events"]) out.push_back(event.value("summary", ""));
  return out;
}

detection::SecurityEvent test_event(std::string summary) {
  detection::SecurityEvent event;
  event.rule_code = "auth_failed";
  event.channel = "macOSLog";
  event.summary = std::move(summary);
  return event;
}

std::vector<detection::SecurityEvent> test_events(std::string_view prefix, int count) {
  std::vector<detection::SecurityEvent> out;
  for (int i = 1; i <= count; ++i)
    out.push_back(test_event(std::string(prefix) + std::to_string(i)));
  return out;
}

}  // namespace tarvexo::test
