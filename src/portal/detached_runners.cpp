#include "portal/detached_runners.hpp"

#include <limits>
#include <utility>

#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "portal/action_executor.hpp"
#include "remote/user_notice.hpp"

namespace tarvexo::portal {

namespace {

// A JSON string, trimmed; empty for anything else.
std::string trimmed_string_field(const json::Value& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return std::string(trim(it->get_ref<const std::string&>()));
}

// The low 16 bits of a non-negative JSON integer; the default for anything else.
std::uint16_t terminal_dimension(const json::Value& payload, std::string_view key,
                                 std::uint16_t fallback) {
  auto it = payload.find(key);
  if (it == payload.end()) return fallback;
  if (it->is_number_unsigned()) {
    return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF);
  }
  return fallback;
}

}  // namespace

remote::PtySessionRequest read_pty_session_request(const std::optional<json::Value>& payload) {
  remote::PtySessionRequest request;
  if (!payload || !payload->is_object()) return request;
  request.ws_url = trimmed_string_field(*payload, "ws_url");
  request.ticket = trimmed_string_field(*payload, "ticket");
  if (auto it = payload->find("shell"); it != payload->end() && it->is_string()) {
    request.shell = it->get<std::string>();
  }
  request.cols = terminal_dimension(*payload, "cols", remote::kDefaultPtyCols);
  request.rows = terminal_dimension(*payload, "rows", remote::kDefaultPtyRows);
  return request;
}

std::string pty_session_stats_json(const remote::PtySessionStats& stats) {
  return json::write_compact(stats);
}

boost::asio::awaitable<void> run_show_notice_task(NoticeTask task) {
  co_await run_show_notice_task(std::move(task), &remote::show_user_notice);
}

boost::asio::awaitable<void> run_show_notice_task(NoticeTask task, NoticeShower show) {
  std::optional<Permit> slot = co_await task.slots->acquire();
  if (!slot) co_return;  // the session is stopping
  auto job = [show = std::move(show), payload = std::move(task.payload)] { return show(payload); };
  Result<ActionResult> shown = co_await run_blocking(std::move(job));
  bool ok = false;
  std::string output(kNoticeIncomplete);
  if (shown) {
    ok = shown->ok;
    output = std::move(shown->message);
  }
  co_await trust::post_task_result(std::move(task.posting), ok, std::move(output), task.task_id);
  slot->release();
}

boost::asio::awaitable<void> run_background_action_task(BackgroundActionTask task) {
  co_await run_background_action_task(std::move(task), &run_task_kind_action);
}

boost::asio::awaitable<void> run_background_action_task(BackgroundActionTask task, BackgroundAction act) {
  std::optional<Permit> slot = co_await task.slots->acquire();
  if (!slot) co_return;  // the session is stopping
  auto job = [act = std::move(act), kind = task.kind, payload = std::move(task.payload)] {
    return act(*kind, payload);
  };
  Result<ActionResult> done = co_await run_blocking(std::move(job));
  bool ok = false;
  std::string output(kActionIncomplete);
  if (done) {
    ok = done->ok;
    output = std::move(done->message);
  }
  co_await trust::post_task_result(std::move(task.posting), ok, std::move(output), task.task_id);
  slot->release();
}

boost::asio::awaitable<void> run_pty_session_task(PtySessionTask task) {
  PtyRelay relay = [](remote::PtySessionRequest request) {
    return remote::run_pty_relay_session(std::move(request));
  };
  co_await run_pty_session_task(std::move(task), std::move(relay));
}

boost::asio::awaitable<void> run_pty_session_task(PtySessionTask task, PtyRelay relay) {
  Permit slot = std::move(task.slot);
  Result<remote::PtySessionStats> stats = co_await relay(std::move(task.request));
  bool ok = false;
  std::string output;
  if (stats) {
    ok = true;
    output = pty_session_stats_json(*stats);
  } else {
    output = std::move(stats.error().message);
  }
  co_await trust::post_task_result(std::move(task.posting), ok, std::move(output), task.task_id);
  slot.release();
}

}  // namespace tarvexo::portal
