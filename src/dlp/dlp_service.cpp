#include "dlp/dlp_service.hpp"

#include <system_error>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "host/directories.hpp"

namespace tarvexo::dlp {
namespace {

constexpr std::string_view kDlpServiceLogTarget = "tarvexo_core::dlp";

void enforce_on_host(const HostEnforcementRun& run, const HostLayout& layout, DlpHostFiles& files) {
  run_dlp_host_enforcement(run.policy, run.flags.hosts, run.flags.extension, layout, files, run.ticket);
}

// The worker's thread: every queued run in turn, until closed with nothing queued.
void serve_host_enforcement(DlpService& service) {
  HostEnforcementWorker& worker = service.enforcement;
  std::unique_lock lock(worker.mutex);
  while (true) {
    worker.changed.wait(lock, [&] { return worker.closed || !worker.queued.empty(); });
    if (worker.queued.empty()) return;
    HostEnforcementRun run = std::move(worker.queued.front());
    worker.queued.pop_front();
    lock.unlock();
    service.settings.enforce(run, service.settings.host_layout, service.host_files);
    lock.lock();
  }
}

void join_worker(HostEnforcementWorker& worker) {
  {
    std::lock_guard lock(worker.mutex);
    worker.closed = true;
  }
  // The close is seen once the queue is empty: runs queued before it still end.
  worker.changed.notify_all();
  worker.thread.join();
}

}  // namespace

DlpServiceSettings agent_dlp_service_settings() {
  DlpServiceSettings settings;
  settings.config_dir = agent_config_dir();
  settings.host_layout = current_host_layout();
  return settings;
}

DlpService::DlpService(boost::asio::any_io_executor on, DlpServiceSettings given)
    : executor(std::move(on)), settings(std::move(given)) {
  if (!settings.enforce) settings.enforce = &enforce_on_host;
  if (!settings.guard_ports) settings.guard_ports = default_dlp_guard_ports(executor, tasks, settings.show_notice);
}

DlpService::~DlpService() { join_worker(enforcement); }

std::shared_ptr<DlpService> make_dlp_service(boost::asio::any_io_executor executor, DlpServiceSettings settings) {
  return std::make_shared<DlpService>(std::move(executor), std::move(settings));
}

void start_dlp_browser_endpoint(DlpService& service) {
  if (service.endpoint_started.exchange(true, std::memory_order_acq_rel)) return;
  const DlpEndpointSources sources{.policy = service.policy, .incidents = service.incidents};
  if (!open_dlp_browser_endpoint(service.executor, service.settings.endpoint, sources, service.tasks)) {
    service.endpoint_started.store(false, std::memory_order_release);
  }
}

void start_dlp_guard_loop(DlpService& service) {
  if (service.guard_started.exchange(true, std::memory_order_acq_rel)) return;
  auto loop = run_dlp_guard_loop(service.settings.guard, service.guard_state, *service.settings.guard_ports,
                                 service.policy, service.incidents);
  if (!service.tasks->spawn(service.executor, std::move(loop))) {
    service.guard_started.store(false, std::memory_order_release);
  }
}

void queue_dlp_host_enforcement(DlpService& service, DlpPolicyConfig policy, HostEnforcementFlags flags) {
  // The ticket is taken now, in the order the policies were put in force.
  const HostEnforcementTicket ticket = take_host_enforcement_ticket(service.host_files);
  HostEnforcementWorker& worker = service.enforcement;
  {
    std::lock_guard lock(worker.mutex);
    if (worker.closed) return;
    if (!worker.thread.joinable()) {
      try {
        worker.thread = OwnedThread([&service] { serve_host_enforcement(service); });
      } catch (const std::system_error& error) {
        log_warn(kDlpServiceLogTarget, std::string("DLP host enforcement thread not started: ") + error.what());
        return;
      }
    }
    worker.queued.push_back({std::move(policy), flags, ticket});
  }
  worker.changed.notify_all();
}

boost::asio::awaitable<void> stop_dlp_service(DlpService& service) {
  co_await service.tasks->stop();
  // Joined on the pool: the last run may still be writing files.
  auto join = [&worker = service.enforcement] { join_worker(worker); };
  if (!co_await run_blocking_to_end(std::move(join))) join_worker(service.enforcement);
}

}  // namespace tarvexo::dlp
