#include "agent/supervisor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/agent_version.hpp"
#include "delivery/update/self_update.hpp"
#include "host/agent_log.hpp"
#include "host/directories.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "host/tls_trust.hpp"
#include "trust/identity.hpp"
#include "portal/portal_session.hpp"

namespace tarvexo::agent {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::string_view kStoppedLine = "headless agent stopped cleanly";

boost::asio::awaitable<void> wait_for_sigint_or_sigterm() {
  // A signal that cannot be watched ends the wait as a stop would: a daemon that
  // could never be stopped cleanly is worse than one that stops at once.
  (void)co_await wait_for_stop_signal();
}

// A task spawned on a strand of its own, so that aborting it from the supervisor
// never races with the task's own steps on the other worker.
class AbortableTask {
 public:
  AbortableTask(asio::any_io_executor executor, asio::awaitable<void> task)
      : strand_(asio::make_strand(executor)), signal_(std::make_shared<asio::cancellation_signal>()) {
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](std::exception_ptr) {
                     // Errors stay inside the task; its end is never looked at.
                   }));
  }

  // Asks the task to stop at its next wait; does not wait for it.
  void abort() {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  Strand strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

std::optional<std::string> read_valid_enroll_key() {
  auto key = read_machine_setting(machine_setting::enroll_key);
  if (!key || !trust::is_valid_enroll_key(*key)) return std::nullopt;
  return key;
}

// Whether the machine settings file is there but cannot be opened just now (no
// descriptor is left, say); a missing file holds no key.
bool machine_settings_unreadable() {
  const int fd = ::open(machine_settings_path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno != ENOENT && errno != ENOTDIR;
}

// The key read again: a valid key or none; nothing when the settings could not be
// read, which says nothing about the key.
std::optional<std::optional<std::string>> reread_enroll_key() {
  auto key = read_valid_enroll_key();
  if (!key && machine_settings_unreadable()) return std::nullopt;
  return key;
}

std::string current_signalling_server_url() {
  return signalling_server_url(user_config_dir(), [](std::string_view key) { return read_machine_setting(key); });
}

void write_waiting_hint() {
  const std::string line = std::string(kWaitingForEnrollKeyHint) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The supervisor's state; it lives on the supervisor's strand, shared with the task
// that waits for the stop.
struct Supervision {
  Supervision(asio::any_io_executor tasks, asio::any_io_executor strand, std::string device_id, AgentMode mode,
              SupervisorServices services)
      : tasks(std::move(tasks)), device_id(std::move(device_id)), mode(mode), services(std::move(services)),
        tick(std::move(strand)) {}

  asio::any_io_executor tasks;
  std::string device_id;
  AgentMode mode;
  SupervisorServices services;
  asio::steady_timer tick;
  bool stop_requested = false;
  std::optional<std::string> current_key;
  std::optional<AbortableTask> session;

  void start_session(std::string key) {
    if (session) session->abort();
    current_key = std::move(key);
    session.emplace(tasks, services.start_session(device_id, std::string(kAgentVersion), mode));
  }

  void stop_session() {
    if (session) session->abort();
    session.reset();
    current_key.reset();
  }

  void follow_key(std::optional<std::string> key) {
    if (key) {
      if (key != current_key) start_session(std::move(*key));
    } else if (current_key) {
      stop_session();
    }
  }
};

asio::awaitable<void> wait_for_stop(std::shared_ptr<Supervision> state) {
  co_await state->services.wait_for_stop();
  state->stop_requested = true;
  state->tick.cancel();
}

// `tasks` is the runtime's own executor: the tasks started from here get strands of
// their own on it rather than sharing the supervisor's.
asio::awaitable<void> supervise(asio::any_io_executor tasks, std::string device_id, AgentMode mode,
                                SupervisorServices services) {
  auto strand = co_await asio::this_coro::executor;
  auto state = std::make_shared<Supervision>(tasks, strand, std::move(device_id), mode, std::move(services));
  // Watch for the stop first, so that a signal during start-up is not lost.
  asio::co_spawn(strand, wait_for_stop(state), asio::detached);

  std::string start_line = "starting headless agent v" + std::string(kAgentVersion) +
                           " mode=" + std::string(agent_mode_name(state->mode)) + " id=" + state->device_id;
  auto announce = [line = std::move(start_line)] {
    std::string server_url = current_signalling_server_url();
    append_agent_log(agent_log_tag::agent, line);
    return server_url;
  };
  auto server_url = co_await run_blocking(std::move(announce));
  AbortableTask self_update(
      tasks, state->services.start_self_update(server_url ? std::move(*server_url) : default_signalling_server_url()));

  auto key = co_await run_blocking(read_valid_enroll_key);
  if (key && *key) {
    state->start_session(std::move(**key));
  } else {
    write_waiting_hint();
  }

  auto next_tick = std::chrono::steady_clock::now();
  while (!state->stop_requested) {
    state->tick.expires_at(next_tick);
    boost::system::error_code waited;
    co_await state->tick.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (state->stop_requested) break;
    next_tick += state->services.key_poll_interval;
    auto reread = co_await run_blocking(reread_enroll_key);
    if (state->stop_requested) break;
    // A look that could not read the settings leaves the session as it is: a passing
    // shortage of descriptors must not stop it (and the DLP endpoint with it).
    if (reread && *reread) state->follow_key(std::move(**reread));
  }

  if (state->session) state->session->abort();
  self_update.abort();
  auto log_stop = [] { append_agent_log(agent_log_tag::agent, kStoppedLine); };
  // A pool that no longer runs jobs only loses the line.
  (void)co_await run_blocking(std::move(log_stop));
}

}  // namespace

SupervisorServices default_supervisor_services() {
  auto portal_session = [](std::string device_id, std::string agent_version, AgentMode mode) {
    return portal::run_portal_session(std::move(device_id), std::move(agent_version), mode);
  };
  return SupervisorServices{portal_session, delivery::update::run_self_update_task, wait_for_sigint_or_sigterm,
                            kEnrollKeyPollInterval};
}

boost::asio::awaitable<void> run_headless_agent(std::string device_id, AgentMode mode) {
  return run_headless_agent(std::move(device_id), mode, default_supervisor_services());
}

boost::asio::awaitable<void> run_headless_agent(std::string device_id, AgentMode mode,
                                                SupervisorServices services) {
  // Everything the supervisor touches runs on one strand, so the stop can cancel its
  // timer from the task that waits for it.
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  co_await asio::co_spawn(strand, supervise(executor, std::move(device_id), mode, std::move(services)),
                          asio::use_awaitable);
}

}  // namespace tarvexo::agent
