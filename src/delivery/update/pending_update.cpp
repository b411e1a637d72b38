#include "delivery/update/pending_update.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>

#include "delivery/update/update_check.hpp"
#include "delivery/update/update_download.hpp"
#include "delivery/update/version_numbers.hpp"
#include "host/agent_log.hpp"
#include "host/files.hpp"
#include "foundation/runtime.hpp"

namespace tarvexo::delivery::update {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_update_file(const fs::path& path) {
  if (path_has_symlink_component(path)) return std::nullopt;
  auto text = read_file_capped(path, kMaxUpdateRecordBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// In place, with the default mode, as the installer's own tooling expects to find
// them; never through a link.
void write_update_file(const fs::path& path, std::string_view text) {
  if (path_has_symlink_component(path)) return;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.is_open()) return;
  // Silent like the open: a file left short is unreadable, and read as absent.
  (void)write_all(fd.get(), text);
}

fs::path pending_path(const fs::path& state_dir) { return state_dir / kUpdatePendingFileName; }

std::uint32_t one_more_boot(std::uint32_t boots) {
  return boots == std::numeric_limits<std::uint32_t>::max() ? boots : boots + 1;
}

// Blocks the version and starts the record's roll-back installer when it has one that
// exists. True when a start was attempted (whatever its outcome).
bool fail_pending_update(const fs::path& state_dir, const Pending& record, bool record_private) {
  remove_update_pending(state_dir);
  mark_update_blocked(state_dir, record.to);
  std::error_code ec;
  if (record.installer.empty() || !fs::exists(record.installer, ec)) return false;
  if (!record_private || !path_is_private_to_agent(record.installer)) {
    append_agent_log(agent_log_tag::agent,
                     "roll-back of failed update " + record.to +
                         " refused: its installer or record is not private to the agent");
    return false;
  }
  // Without a digest nothing is registered, and the guard refuses the installer.
  if (!record.installer_sha256.empty()) {
    register_verified_installer(record.installer, record.installer_sha256);
  }
  append_agent_log(agent_log_tag::agent, "rolling back failed update " + record.to);
  // A refusal of the guard (no digest, a changed file) is the end of it: nothing else
  // could be started in its place.
  (void)install_verified_pkg(record.installer);
  return true;
}

void mark_survived(const fs::path& state_dir) {
  std::optional<Pending> record = read_update_pending(state_dir);
  if (!record) return;
  record->survived = true;
  record->boots = 0;
  write_update_pending(state_dir, *record);
}

void fail_at_window_end(const fs::path& state_dir) {
  std::optional<Pending> record = read_update_pending(state_dir);
  if (!record) return;
  const bool record_private = path_is_private_to_agent(pending_path(state_dir));
  (void)fail_pending_update(state_dir, *record, record_private);
}

}  // namespace

std::optional<Pending> read_update_pending(const fs::path& state_dir) {
  std::optional<std::string> text = read_update_file(pending_path(state_dir));
  if (!text) return std::nullopt;
  auto record = json::parse_as<Pending>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

void write_update_pending(const fs::path& state_dir, const Pending& pending) {
  write_update_file(pending_path(state_dir), json::write_compact(pending));
}

void remove_update_pending(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(pending_path(state_dir), ec);
}

void mark_update_blocked(const fs::path& state_dir, std::string_view version) {
  write_update_file(state_dir / kUpdateBlockedFileName, version);
}

std::optional<std::string> read_update_blocked(const fs::path& state_dir) {
  return read_update_file(state_dir / kUpdateBlockedFileName);
}

StartDecision handle_pending_update_at_start(const fs::path& state_dir, std::string_view running_version) {
  std::optional<Pending> record = read_update_pending(state_dir);
  if (!record) return StartDecision::proceed;
  // An install that did not produce the recorded version is forgotten, not blocked.
  if (parse_version_numbers(record->to) != parse_version_numbers(running_version)) {
    remove_update_pending(state_dir);
    return StartDecision::proceed;
  }
  if (!record->survived) record->boots = one_more_boot(record->boots);
  if (record->boots <= kMaxUnsurvivedBoots) {
    record->survived = false;
    write_update_pending(state_dir, *record);
    return StartDecision::proceed_with_watchdog;
  }
  const bool record_private = path_is_private_to_agent(pending_path(state_dir));
  return fail_pending_update(state_dir, *record, record_private) ? StartDecision::end_task
                                                                 : StartDecision::proceed;
}

boost::asio::awaitable<void> run_update_watchdog(fs::path state_dir, WatchdogWaits waits,
                                                 std::function<bool()> portal_healthy) {
  if (co_await pause_update_task(waits.survive) == UpdateWait::stopped) co_return;
  auto survived = [state_dir] { mark_survived(state_dir); };
  // These jobs report nothing; a job the pool did not run leaves the record for the
  // next start to judge.
  (void)co_await run_blocking(std::move(survived));
  for (int look = 1;; ++look) {
    if (portal_healthy()) {
      auto commit = [state_dir] { remove_update_pending(state_dir); };
      (void)co_await run_blocking(std::move(commit));
      co_return;
    }
    if (look == kHealthLooks) break;
    if (co_await pause_update_task(waits.look_interval) == UpdateWait::stopped) co_return;
  }
  auto give_up = [state_dir] { fail_at_window_end(state_dir); };
  (void)co_await run_blocking(std::move(give_up));
}

}  // namespace tarvexo::delivery::update
