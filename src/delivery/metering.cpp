#include "delivery/metering.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/runtime.hpp"
#include "foundation/text.hpp"

namespace tarvexo::delivery {
namespace asio = boost::asio;
namespace {

// Lock order: a leaf; nothing else is locked while it is held.
struct MeteringRules {
  std::shared_mutex mutex;
  std::vector<std::string> names;
};

MeteringRules& metering_rule_store() {
  static MeteringRules store;
  return store;
}

struct MeteringCounter {
  std::uint32_t launches = 0;
  std::uint32_t active_minutes = 0;
  bool was_running = false;
};

// Lock order: a leaf. Counters are created on a rule's first scan and never removed.
struct MeteringCounters {
  std::mutex mutex;
  std::map<std::string, MeteringCounter, std::less<>> by_rule;
};

MeteringCounters& metering_counters() {
  static MeteringCounters counters;
  return counters;
}

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max()
                                                           : a + b;
}

constexpr std::string_view kExeSuffix = ".exe";

bool rule_is_running(std::string_view rule,
                     const std::set<std::string, std::less<>>& running_names) {
  if (running_names.contains(rule)) return true;
  return rule.ends_with(kExeSuffix) &&
         running_names.contains(rule.substr(0, rule.size() - kExeSuffix.size()));
}

bool is_rule_name_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

std::optional<std::string> usable_rule_name(std::string_view entry) {
  std::string_view name = trim(entry);
  if (name.size() < kMinMeteringRuleBytes || name.size() > kMaxMeteringRuleBytes)
    return std::nullopt;
  if (name.starts_with('-') || !std::ranges::all_of(name, is_rule_name_char)) return std::nullopt;
  return ascii_lowercase(name);
}

std::atomic<bool>& metering_loop_started() {
  static std::atomic<bool> started{false};
  return started;
}

}  // namespace

void set_metering_rules(const std::vector<std::string>& rules) {
  std::vector<std::string> accepted;
  const std::size_t looked_at = std::min(rules.size(), kMaxMeteringRuleEntries);
  for (std::size_t i = 0; i < looked_at; ++i) {
    auto name = usable_rule_name(rules[i]);
    if (name && std::ranges::find(accepted, *name) == accepted.end()) {
      accepted.push_back(std::move(*name));
    }
  }
  const bool any_accepted = !accepted.empty();
  {
    auto& store = metering_rule_store();
    std::unique_lock lock(store.mutex);
    store.names = std::move(accepted);
  }
  if (any_accepted) start_metering_loop();
}

std::vector<std::string> metering_rules() {
  auto& store = metering_rule_store();
  std::shared_lock lock(store.mutex);
  return store.names;
}

void update_metering_counters(const std::vector<std::string>& rules,
                              const std::set<std::string, std::less<>>& running_names) {
  auto& counters = metering_counters();
  std::lock_guard lock(counters.mutex);
  for (const auto& rule : rules) {
    MeteringCounter& counter = counters.by_rule[rule];
    if (!rule_is_running(rule, running_names)) {
      counter.was_running = false;
      continue;
    }
    if (!counter.was_running) counter.launches = add_saturating(counter.launches, 1);
    counter.active_minutes = add_saturating(counter.active_minutes, 1);
    counter.was_running = true;
  }
}

std::vector<platform::ProcessInfo> read_process_table() {
  platform::SystemInfo info = platform::make_system_info();
  platform::refresh_processes(info);
  return std::move(info.processes);
}

RunningNames running_program_names(const std::vector<platform::ProcessInfo>& processes) {
  RunningNames names;
  for (const auto& process : processes) {
    std::string name = ascii_lowercase(trim(decode_utf8_lossy(platform::program_name(process))));
    if (name.ends_with(kExeSuffix)) names.insert(name.substr(0, name.size() - kExeSuffix.size()));
    names.insert(std::move(name));
  }
  return names;
}

void run_metering_scan(const std::vector<std::string>& rules, const ProcessSource& processes) {
  // The process table is read before the counters are locked: a report waits only for
  // the counting.
  update_metering_counters(rules, running_program_names(processes()));
}

asio::awaitable<void> run_metering_loop(MeteringLoopSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    std::vector<std::string> rules = metering_rules();
    if (!rules.empty()) {
      auto scan = [rules = std::move(rules), processes = settings.processes] {
        run_metering_scan(rules, processes);
      };
      // A scan the pool did not run is one minute not counted; the next one goes on.
      (void)co_await run_blocking(std::move(scan));
    }
    // A scan that overran its minute is followed by one at once, not by a burst of
    // catch-up scans that would count minutes nobody saw.
    next_tick = std::max(next_tick + settings.interval, std::chrono::steady_clock::now());
    timer.expires_at(next_tick);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool start_metering_loop(std::atomic<bool>& started, const asio::any_io_executor& executor,
                         MeteringLoopSettings settings) {
  if (started.exchange(true)) return false;
  asio::co_spawn(executor, run_metering_loop(std::move(settings)), asio::detached);
  return true;
}

void start_metering_loop() {
  // Rules arrive on the blocking pool, whose thread must not own the loop: it goes to
  // the runtime's own executor.
  const auto executor = current_runtime_executor();
  if (!executor) return;
  start_metering_loop(metering_loop_started(), *executor, {});
}

std::vector<MeteringDelta> take_metering_deltas() {
  auto& counters = metering_counters();
  std::lock_guard lock(counters.mutex);
  std::vector<MeteringDelta> deltas;
  for (auto& [name, counter] : counters.by_rule) {
    if (counter.launches == 0 && counter.active_minutes == 0) continue;
    deltas.push_back({name, counter.launches, counter.active_minutes});
    counter.launches = 0;
    counter.active_minutes = 0;
  }
  return deltas;
}

void restore_metering_deltas(const std::vector<MeteringDelta>& deltas) {
  auto& counters = metering_counters();
  std::lock_guard lock(counters.mutex);
  for (const auto& delta : deltas) {
    MeteringCounter& counter = counters.by_rule[delta.process_name];
    counter.launches = add_saturating(counter.launches, delta.launches);
    counter.active_minutes = add_saturating(counter.active_minutes, delta.active_minutes);
  }
}

}  // namespace tarvexo::delivery
