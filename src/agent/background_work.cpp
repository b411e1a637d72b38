#include "agent/background_work.hpp"

#include "actions/network_guard.hpp"
#include "delivery/peercache/peer_cache_policy.hpp"
#include "detection/honeypot.hpp"
#include "host/child_reaper.hpp"
#include "inventory/perf/perf_sampler.hpp"
#include "policy/platform_policies.hpp"

namespace tarvexo::agent {

void stop_background_work() {
  detection::stop_honeypot_listeners();
  policy::stop_platform_policy_jobs();
  actions::stop_network_guard_timer();
  inventory::perf::stop_perf_sampler();
  delivery::peercache::stop_peer_cache_server();
  stop_child_reaper();
}

}  // namespace tarvexo::agent
