#include "portal/task_round.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "actions/network_isolation.hpp"
#include "actions/package_actions.hpp"
#include "portal/probe_upload.hpp"
#include "delivery/install_tasks.hpp"
#include "delivery/update/update_check.hpp"
#include "host/directories.hpp"
#include "portal/action_executor.hpp"
#include "foundation/runtime.hpp"
#include "foundation/unix_time.hpp"

namespace tarvexo::portal {

TaskRunners default_task_runners() {
  TaskRunners runners;
  runners.set_network_isolation = &actions::set_network_isolation;
  runners.run_response_action = &run_task_kind_action;
  runners.run_catalog_app_task = [](SharedHttpClient client, std::optional<json::Value> payload) {
    delivery::InstallTaskEnvironment environment = delivery::default_install_task_environment();
    environment.winget_install = &actions::winget_install;
    return delivery::run_catalog_app_task_in(std::move(client), std::move(payload), std::move(environment));
  };
  runners.run_msi_url_task = &delivery::run_msi_url_task;
  runners.run_offline_patch_task = &delivery::run_offline_patch_task;
  runners.upload_probe_results = &upload_probe_results;
  runners.request_update_check = &delivery::update::request_update_check;
  runners.run_show_notice_task = [](NoticeTask task) { return run_show_notice_task(std::move(task)); };
  runners.run_file_transfer_task = &remote::run_file_transfer_task;
  runners.run_pty_session_task = [](PtySessionTask task) {
    return run_pty_session_task(std::move(task));
  };
  runners.run_background_action_task = [](BackgroundActionTask task) {
    return run_background_action_task(std::move(task));
  };
  return runners;
}

TaskSlotSet process_task_slots() {
  return TaskSlotSet{notice_slots(), pty_session_slots(), file_transfer_slots(),
                     background_action_slots()};
}

TaskRoundEnvironment default_task_round_environment() {
  TaskRoundEnvironment environment;
  environment.load_keyring = [] { return trust::load_task_keyring(); };
  environment.config_dir = [] { return agent_config_dir(); };
  environment.clock = [] { return unix_time_now_secs(); };
  environment.replay_store = &trust::process_seen_task_store();
  environment.runners = default_task_runners();
  environment.slots = process_task_slots();
  return environment;
}

boost::asio::awaitable<bool> run_task_round(std::vector<trust::EnrollTask> tasks, SharedHttpClient client,
                                            std::string portal_base_url, std::string enroll_key,
                                            std::string device_id,
                                            std::shared_ptr<const HostKey> host_key, AgentMode mode) {
  co_return co_await run_task_round(std::move(tasks), std::move(client), std::move(portal_base_url),
                                    std::move(enroll_key), std::move(device_id), std::move(host_key),
                                    mode, default_task_round_environment());
}

namespace {

// The format with its one "{}" filled.
std::string fill_placeholder(std::string_view format, std::string_view value) {
  std::string text(format);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// What the round knows of one task once it has passed the checks.
struct AcceptedTask {
  std::uint64_t id = 0;
  // Its row of the task table, found once when the task came in.
  const KnownTaskKind& kind;
  // The signed payload; none when it was an empty JSON object.
  std::optional<json::Value> payload;
};

// What one round shares with the handlers of its tasks.
struct RoundContext {
  trust::ResultPosting posting;
  std::string portal_base_url;
  TaskRoundEnvironment& environment;
  boost::asio::any_io_executor executor;
};

// An answer the round posts itself.
struct InlineAnswer {
  bool ok = false;
  std::string output;
};

// None when a detached runner took the task over and posts its result itself.
using HandlerOutcome = std::optional<InlineAnswer>;
using Handler = boost::asio::awaitable<HandlerOutcome> (*)(RoundContext&, AcceptedTask&);

InlineAnswer answer(bool ok, std::string_view output) { return InlineAnswer{ok, std::string(output)}; }

// Keeps the runner object alive in the spawned coroutine's frame: a runner may be a
// coroutine lambda whose captures live in the object, and the round's copy ends with
// the round.
template <class Task>
boost::asio::awaitable<void> run_detached(std::function<boost::asio::awaitable<void>(Task)> runner,
                                          Task task) {
  co_await runner(std::move(task));
}

template <class Task>
void spawn_detached(RoundContext& round,
                    const std::function<boost::asio::awaitable<void>(Task)>& runner, Task task) {
  boost::asio::co_spawn(round.executor, run_detached<Task>(runner, std::move(task)),
                        boost::asio::detached);
}

boost::asio::awaitable<HandlerOutcome> hand_off_pty_session(RoundContext& round, AcceptedTask& task) {
  remote::PtySessionRequest request = read_pty_session_request(task.payload);
  if (!trust::is_valid_relay_url(round.portal_base_url, request.ws_url) || request.ticket.empty()) {
    co_return answer(false, kInvalidPtyRelay);
  }
  std::optional<Permit> slot = round.environment.slots.pty_sessions->try_acquire();
  if (!slot) co_return answer(false, kPtySessionsBusy);
  PtySessionTask session{std::move(*slot), round.posting, task.id, std::move(request)};
  spawn_detached(round, round.environment.runners.run_pty_session_task, std::move(session));
  co_return std::nullopt;
}

boost::asio::awaitable<HandlerOutcome> start_file_transfer(RoundContext& round, AcceptedTask& task,
                                                           bool download) {
  remote::FileTransferTask transfer{round.posting, round.portal_base_url, std::move(task.payload),
                                    task.id, download, round.environment.slots.file_transfers};
  spawn_detached(round, round.environment.runners.run_file_transfer_task, std::move(transfer));
  co_return std::nullopt;
}

boost::asio::awaitable<HandlerOutcome> start_file_upload(RoundContext& round, AcceptedTask& task) {
  co_return co_await start_file_transfer(round, task, false);
}

boost::asio::awaitable<HandlerOutcome> start_file_download(RoundContext& round, AcceptedTask& task) {
  co_return co_await start_file_transfer(round, task, true);
}

boost::asio::awaitable<HandlerOutcome> start_notice(RoundContext& round, AcceptedTask& task) {
  NoticeTask notice{round.posting, std::move(task.payload), task.id, round.environment.slots.notices};
  spawn_detached(round, round.environment.runners.run_show_notice_task, std::move(notice));
  co_return std::nullopt;
}

boost::asio::awaitable<HandlerOutcome> change_isolation(RoundContext& round, bool on) {
  auto job = [isolate = round.environment.runners.set_network_isolation,
              base = round.portal_base_url, on] { return isolate(base, on); };
  Result<ActionResult> result = co_await run_blocking(std::move(job));
  if (!result) co_return answer(false, kIsolationIncomplete);
  co_return InlineAnswer{result->ok, std::move(result->message)};
}

boost::asio::awaitable<HandlerOutcome> isolate_network(RoundContext& round, AcceptedTask&) {
  co_return co_await change_isolation(round, true);
}

boost::asio::awaitable<HandlerOutcome> unisolate_network(RoundContext& round, AcceptedTask&) {
  co_return co_await change_isolation(round, false);
}

boost::asio::awaitable<HandlerOutcome> install(const InstallRunner& runner, RoundContext& round,
                                               AcceptedTask& task) {
  ActionResult result = co_await runner(round.posting.client, std::move(task.payload));
  co_return InlineAnswer{result.ok, std::move(result.message)};
}

boost::asio::awaitable<HandlerOutcome> install_catalog_app(RoundContext& round, AcceptedTask& task) {
  co_return co_await install(round.environment.runners.run_catalog_app_task, round, task);
}

boost::asio::awaitable<HandlerOutcome> install_msi_url(RoundContext& round, AcceptedTask& task) {
  co_return co_await install(round.environment.runners.run_msi_url_task, round, task);
}

boost::asio::awaitable<HandlerOutcome> install_offline_patch(RoundContext& round, AcceptedTask& task) {
  co_return co_await install(round.environment.runners.run_offline_patch_task, round, task);
}

// The `probes` value of the payload; null when the payload or the key is missing.
json::Value probes_value(const std::optional<json::Value>& payload) {
  if (!payload || !payload->is_object()) return nullptr;
  auto it = payload->find("probes");
  return it == payload->end() ? json::Value(nullptr) : *it;
}

boost::asio::awaitable<HandlerOutcome> poll_network_probes(RoundContext& round, AcceptedTask& task) {
  auto probes = netprobe::read_assigned_probes(probes_value(task.payload));
  if (!probes || probes->empty()) co_return answer(false, kProbePayloadInvalid);
  const std::string count = std::to_string(probes->size());
  bool reported = co_await round.environment.runners.upload_probe_results(
      std::move(*probes), round.posting.client, round.portal_base_url, round.posting.enroll_key,
      round.posting.device_id, round.posting.host_key);
  // Only an upload the portal took is reported as done; otherwise the results are lost.
  if (!reported) co_return answer(false, fill_placeholder(kProbesNotReportedFormat, count));
  co_return answer(true, fill_placeholder(kProbesReportedFormat, count));
}

boost::asio::awaitable<HandlerOutcome> check_update_now(RoundContext& round, AcceptedTask&) {
  round.environment.runners.request_update_check();
  co_return answer(true, kUpdateCheckTriggered);
}

boost::asio::awaitable<HandlerOutcome> refresh_report(RoundContext&, AcceptedTask&) {
  co_return answer(true, kInventoryRefreshing);
}

boost::asio::awaitable<HandlerOutcome> run_action(RoundContext& round, AcceptedTask& task) {
  auto job = [act = round.environment.runners.run_response_action, kind = &task.kind,
              payload = std::move(task.payload)] { return act(*kind, payload); };
  Result<ActionResult> result = co_await run_blocking(std::move(job));
  if (!result) co_return answer(false, kActionIncomplete);
  co_return InlineAnswer{result->ok, std::move(result->message)};
}

// A long search would hold the check-in loop for as long as it runs.
boost::asio::awaitable<HandlerOutcome> start_background_action(RoundContext& round, AcceptedTask& task) {
  BackgroundActionTask action{round.posting, &task.kind, std::move(task.payload), task.id,
                              round.environment.slots.background_actions};
  spawn_detached(round, round.environment.runners.run_background_action_task, std::move(action));
  co_return std::nullopt;
}

struct HandlerEntry {
  TaskHandler handler;
  Handler run;
};

// Indexed by TaskHandler.
constexpr std::array<HandlerEntry, 14> kHandlers = {{
    {TaskHandler::pty_session, &hand_off_pty_session},
    {TaskHandler::file_upload, &start_file_upload},
    {TaskHandler::file_download, &start_file_download},
    {TaskHandler::show_notice, &start_notice},
    {TaskHandler::isolate_network, &isolate_network},
    {TaskHandler::unisolate_network, &unisolate_network},
    {TaskHandler::install_catalog_app, &install_catalog_app},
    {TaskHandler::install_msi_url, &install_msi_url},
    {TaskHandler::install_offline_patch, &install_offline_patch},
    {TaskHandler::poll_network_probes, &poll_network_probes},
    {TaskHandler::check_update_now, &check_update_now},
    {TaskHandler::refresh_report, &refresh_report},
    {TaskHandler::response_action, &run_action},
    {TaskHandler::background_action, &start_background_action},
}};

constexpr bool handlers_in_enum_order() {
  for (std::size_t i = 0; i < kHandlers.size(); ++i) {
    if (static_cast<std::size_t>(kHandlers[i].handler) != i) return false;
  }
  return static_cast<std::size_t>(TaskHandler::background_action) + 1 == kHandlers.size();
}
static_assert(handlers_in_enum_order());

// The key the task names, or every key in ring order until one verifies; the
// verified payload or the reason of the refusal.
Result<std::optional<json::Value>> verify_with_ring(const trust::TaskKeyring& ring, const std::string& device_id,
                                                    const trust::EnrollTask& task, std::int64_t now) {
  // An expired or malformed task fails the same way under every key, so only a
  // signature mismatch moves on to the next key.
  return trust::verify_with_keyring(
      ring.entries, task.kid, kNoTaskKeys, kTaskKeyUnknown, trust::kTaskSignatureMismatch,
      [&](const Ed25519PublicKey& key) { return trust::verify_task_signature(key, device_id, task, now); });
}

boost::asio::awaitable<trust::TaskKeyring> load_keyring(TaskRoundEnvironment& environment) {
  Result<trust::TaskKeyring> ring = co_await run_blocking(environment.load_keyring);
  // Without a ring no task verifies; the refusal then names the missing keys.
  co_return ring ? std::move(*ring) : trust::TaskKeyring{};
}

// Whether the id is new to the replay store, which records it. A replay step that
// does not complete counts as a replay: no task runs unchecked.
boost::asio::awaitable<bool> record_if_new(TaskRoundEnvironment& environment, const trust::EnrollTask& task,
                                           std::int64_t now) {
  // Copies only: a cancelled round leaves the job running to its end.
  auto job = [store = environment.replay_store, config_dir = environment.config_dir, id = task.id,
              exp = task.exp.value_or(now), now] {
    return trust::record_task_if_new(*store, config_dir(), id, exp, now);
  };
  Result<bool> is_new = co_await run_blocking(std::move(job));
  co_return is_new && *is_new;
}

boost::asio::awaitable<void> post_refusal(RoundContext& round, std::uint64_t task_id,
                                          std::string text) {
  co_await trust::post_task_result(round.posting, false, std::move(text), task_id);
}

// Checks one task, runs it or hands it on, and gives whether it asks for a full
// report at the next check-in.
boost::asio::awaitable<bool> handle_task(RoundContext& round, const trust::EnrollTask& task, AgentMode mode) {
  const KnownTaskKind* known = find_task_kind(task.kind);
  if (known == nullptr) {
    co_await post_refusal(round, task.id, std::string(kUnknownTaskKind));
    co_return false;
  }

  const std::int64_t now = round.environment.clock();
  const trust::TaskKeyring ring = co_await load_keyring(round.environment);
  auto verified = verify_with_ring(ring, round.posting.device_id, task, now);
  if (!verified) {
    co_await post_refusal(round, task.id, fill_placeholder(kTaskRefusedFormat, verified.error().message));
    co_return false;
  }

  if (!co_await record_if_new(round.environment, task, now)) {
    co_await post_refusal(round, task.id, std::string(kTaskReplayed));
    co_return false;
  }

  if (!task_kind_allowed_in_mode(mode, *known)) {
    co_await post_refusal(round, task.id, fill_placeholder(kTaskModeRefusedFormat, agent_mode_name(mode)));
    co_return false;
  }

  AcceptedTask accepted{task.id, *known, std::move(*verified)};
  Handler handler = kHandlers[static_cast<std::size_t>(known->handler)].run;
  HandlerOutcome outcome = co_await handler(round, accepted);
  if (outcome) co_await trust::post_task_result(round.posting, outcome->ok, std::move(outcome->output), task.id);

  switch (known->refresh) {
    case TaskRefresh::always:
      co_return true;
    case TaskRefresh::when_ok:
      co_return outcome && outcome->ok;
    case TaskRefresh::never:
      break;
  }
  co_return false;
}

}  // namespace

boost::asio::awaitable<bool> run_task_round(std::vector<trust::EnrollTask> tasks, SharedHttpClient client,
                                            std::string portal_base_url, std::string enroll_key,
                                            std::string device_id,
                                            std::shared_ptr<const HostKey> host_key, AgentMode mode,
                                            TaskRoundEnvironment environment) {
  RoundContext round{
      trust::ResultPosting{std::move(client), trust::task_result_url(portal_base_url), std::move(enroll_key),
                    std::move(device_id), std::move(host_key)},
      std::move(portal_base_url), environment, co_await boost::asio::this_coro::executor};
  bool refresh = false;
  for (const trust::EnrollTask& task : tasks) {
    if (co_await handle_task(round, task, mode)) refresh = true;
  }
  co_return refresh;
}

}  // namespace tarvexo::portal
