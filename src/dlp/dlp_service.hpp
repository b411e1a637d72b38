#pragma once
// The DLP service of one portal session: the policy in force, the incident queue, the
// local endpoint, the guard loop and the one serial host enforcement worker. The
// session makes it, reaches every DLP function through it, and stops it when it ends:
// the stop closes the endpoint, ends its connections and the guard loop, lets the
// queued host enforcement runs finish and joins the worker. Nothing of it is a
// process-wide static.
//
//   auto dlp = make_dlp_service(executor, agent_dlp_service_settings());
//   apply_dlp_policy(*dlp, policy);          // dlp_policy_apply.hpp
//   co_await stop_dlp_service(*dlp);

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dlp/dlp_browser_endpoint.hpp"
#include "dlp/dlp_guard_loop.hpp"
#include "dlp/dlp_host_enforcement.hpp"
#include "dlp/dlp_incident.hpp"
#include "dlp/dlp_policy.hpp"
#include "dlp/dlp_policy_store.hpp"
#include "foundation/owned_thread.hpp"
#include "foundation/task_group.hpp"

namespace tarvexo::dlp {

// What a change of policy asks of host enforcement: the USB note and hosts block,
// the browser extension files, or both.
struct HostEnforcementFlags {
  bool hosts = false;
  bool extension = false;
  bool operator==(const HostEnforcementFlags&) const = default;
};

// One run of the serial worker, with the ticket taken when its policy was put in force.
struct HostEnforcementRun {
  DlpPolicyConfig policy;
  HostEnforcementFlags flags;
  HostEnforcementTicket ticket = 0;
};

// Where the service finds the machine, and its timings; tests put in their own.
struct DlpServiceSettings {
  std::filesystem::path config_dir;
  HostLayout host_layout;
  DlpEndpointLimits endpoint;
  DlpGuardLimits guard;
  // None: the machine's own, started as members of the service's tasks.
  std::optional<DlpGuardPorts> guard_ports;
  // How the machine's own guard ports show a notice to the console user (the session
  // gives the agent's notice card); none: they show none.
  std::function<void(const json::Value&)> show_notice;
  // What the worker does with one run; none: `run_dlp_host_enforcement`.
  std::function<void(const HostEnforcementRun&, const HostLayout&, DlpHostFiles&)> enforce;
};

// The agent's configuration directory and the machine's host layout.
DlpServiceSettings agent_dlp_service_settings();

// Runs host enforcement one run after another, in the order the policies were put in
// force. Lock order: `mutex` is a leaf; no run happens under it.
struct HostEnforcementWorker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<HostEnforcementRun> queued;
  // Set by the stop: nothing is queued any more, and the thread ends once the queue
  // is empty.
  bool closed = false;
  // Last: joined before the queue it reads goes.
  OwnedThread thread;
};

struct DlpService {
  DlpService(boost::asio::any_io_executor executor, DlpServiceSettings settings);
  // Joins the worker if no stop did; the endpoint and the guard loop hold what they
  // use themselves, so a runtime torn down before the stop loses nothing here.
  ~DlpService();
  DlpService(const DlpService&) = delete;
  DlpService& operator=(const DlpService&) = delete;

  boost::asio::any_io_executor executor;
  DlpServiceSettings settings;
  std::shared_ptr<DlpPolicyStore> policy = std::make_shared<DlpPolicyStore>();
  std::shared_ptr<DlpIncidentQueue> incidents = std::make_shared<DlpIncidentQueue>();
  std::shared_ptr<DlpGuardState> guard_state = std::make_shared<DlpGuardState>();
  DlpHostFiles host_files;
  // The endpoint's accept loop and connections, the guard loop and its notices.
  std::shared_ptr<TaskGroup> tasks = TaskGroup::create();
  // Set while the endpoint is being opened or runs; cleared when opening fails, so
  // that a later start tries again.
  std::atomic<bool> endpoint_started{false};
  std::atomic<bool> guard_started{false};
  // Last: its thread is joined before anything a run uses goes.
  HostEnforcementWorker enforcement;
};

std::shared_ptr<DlpService> make_dlp_service(boost::asio::any_io_executor executor, DlpServiceSettings settings);

// Opens the endpoint once; a later call returns at once, unless opening the listener
// failed (the port is taken), when a later call tries again. Nothing once stopping.
void start_dlp_browser_endpoint(DlpService& service);

// Starts the guard loop once; a later call returns at once. Nothing once stopping.
void start_dlp_guard_loop(DlpService& service);

// Queues one run for the worker, started with the first run. Dropped once stopping.
void queue_dlp_host_enforcement(DlpService& service, DlpPolicyConfig policy, HostEnforcementFlags flags);

// Stops everything the service runs and completes when all of it has ended: the
// endpoint's listener is closed and its connections end, the guard loop ends after
// the pass it is running, and the worker finishes the runs queued before the stop
// and is joined. Starts nothing afterwards. Call it with the caller's cancellation
// state reset (see TaskGroup::stop).
boost::asio::awaitable<void> stop_dlp_service(DlpService& service);

}  // namespace tarvexo::dlp
