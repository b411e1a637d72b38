#pragma once
// The runners a task round starts and leaves running: the notice to the console user
// (`show_notice`), the remote-shell session (`backstage_pty`) and the long searches
// (`ioc_hunt`), which must not hold the next check-in. Each owns copies of
// what it needs, holds a slot of its counter until its result has been posted, and
// posts exactly one task result. The file-transfer runner lives with the transfers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/action_result.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "portal/task_kinds.hpp"
#include "trust/task_result.hpp"
#include "portal/task_slots.hpp"
#include "remote/pty_relay.hpp"

namespace tarvexo::portal {

inline constexpr std::string_view kNoticeIncomplete = "Duyuru yürütülemedi.";
// A response action whose blocking job ended without an outcome.
inline constexpr std::string_view kActionIncomplete = "Görev çalıştırılamadı.";
inline constexpr std::string_view kInvalidPtyRelay = "Geçersiz PTY röle URL'si veya bileti.";
inline constexpr std::string_view kPtySessionsBusy =
    "En fazla 2 eşzamanlı canlı terminal oturumu açılabilir.";

struct NoticeTask {
  trust::ResultPosting posting;
  // The verified payload; none when it was absent or an empty object.
  std::optional<json::Value> payload;
  std::uint64_t task_id = 0;
  std::shared_ptr<PermitPool> slots;
};

// A response action that may run for minutes, run after the round has moved on.
struct BackgroundActionTask {
  trust::ResultPosting posting;
  // The task kind's row, found once by the round.
  const KnownTaskKind* kind = nullptr;
  // The verified payload; none when it was absent or an empty object.
  std::optional<json::Value> payload;
  std::uint64_t task_id = 0;
  std::shared_ptr<PermitPool> slots;
};

struct PtySessionTask {
  // Taken by the round before the runner starts; given back when the runner ends.
  Permit slot;
  trust::ResultPosting posting;
  std::uint64_t task_id = 0;
  remote::PtySessionRequest request;
};

// What shows the notice (blocking) and what runs the relay session; the defaults are
// `remote::show_user_notice` and `remote::run_pty_relay_session`.
using NoticeShower = std::function<ActionResult(const std::optional<json::Value>&)>;
using PtyRelay =
    std::function<boost::asio::awaitable<Result<remote::PtySessionStats>>(remote::PtySessionRequest)>;

// Waits for a notice slot, shows the notice on the blocking pool, posts its outcome
// ("Duyuru yürütülemedi." when the blocking job ends without one), then frees the slot.
boost::asio::awaitable<void> run_show_notice_task(NoticeTask task);
boost::asio::awaitable<void> run_show_notice_task(NoticeTask task, NoticeShower show);

// Blocking; the default is `run_task_kind_action`.
using BackgroundAction =
    std::function<ActionResult(const KnownTaskKind& kind, const std::optional<json::Value>& payload)>;

// Waits for a slot, runs the action on the blocking pool, posts its outcome (the
// action executor's "Görev çalıştırılamadı." when the blocking job ends without
// one), then frees the slot.
boost::asio::awaitable<void> run_background_action_task(BackgroundActionTask task);
boost::asio::awaitable<void> run_background_action_task(BackgroundActionTask task, BackgroundAction act);

// Runs the relay session, posts its statistics (ok true, whatever the exit code) or
// its error text (ok false), then frees the slot.
boost::asio::awaitable<void> run_pty_session_task(PtySessionTask task);
boost::asio::awaitable<void> run_pty_session_task(PtySessionTask task, PtyRelay relay);

// The session request from the verified payload: `ws_url` and `ticket` trimmed (empty
// unless strings), `shell` as given when a string, `cols` and `rows` the low 16 bits
// of a non-negative integer, else 100 and 30.
remote::PtySessionRequest read_pty_session_request(const std::optional<json::Value>& payload);

// {"exit_code":..,"bytes_tx":..,"bytes_rx":..,"duration_secs":..}, compact.
std::string pty_session_stats_json(const remote::PtySessionStats& stats);

}  // namespace tarvexo::portal
