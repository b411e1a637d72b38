#include "portal/detection_cycle.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "portal/container_risk.hpp"
#include "support/fake_commands.hpp"

namespace tarvexo::portal {
namespace {
using namespace std::chrono_literals;
using Steps = std::vector<std::string>;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kPortal = "https://portal.example.test";

detection::SecurityEvent event(std::string rule_code) {
  detection::SecurityEvent e;
  e.rule_code = std::move(rule_code);
  e.summary = "s";
  return e;
}

std::vector<std::string> rule_codes(const EventList& events) {
  std::vector<std::string> codes;
  for (const auto& e : events) codes.push_back(e.rule_code);
  return codes;
}

detection::fim::FimEntry fim_entry(std::string path) {
  detection::fim::FimEntry entry;
  entry.path = std::move(path);
  entry.sha256 = std::string(64, 'a');
  entry.kind = "file";
  return entry;
}

policy::AgentPolicy policy_with_rule(std::string version = "v2") {
  policy::AgentPolicy policy;
  policy.version = std::move(version);
  policy.fim_paths = {"/srv/app"};
  policy.fim_ignore = {"*.log"};
  policy.fim_nodiff = {"*.db"};
  policy.fim_recursive = true;
  policy.fim_restrict = {"*.conf"};
  siem::LocalActiveResponse rule;
  rule.id = "r1";
  rule.trigger_rule_code = "siem";
  rule.action = "block_ip";
  policy.local_active_responses = {rule};
  return policy;
}

// Services that record each step by name and answer with fixed data: one event each,
// named after the step.
struct Recorder {
  Steps steps;
  detection::fim::FimSnapshot inventory_snapshot{fim_entry("/etc/hosts")};
  detection::fim::FimSnapshot fresh_snapshot{fim_entry("/srv/app/a.conf")};
  EventList canary_events{event("ransomware_canary_tripped")};
  bool canary_isolate = true;
  bool decide_throws = false;
  std::vector<std::size_t> fim_events_so_far;
  std::vector<AgentMode> fim_modes;
  std::vector<std::vector<std::string>> snapshot_args;
  std::vector<std::vector<siem::ActiveResponseDecision>> responded;
  std::vector<bool> lock_held_while_deciding;
  std::vector<std::string> portals;
  LocalResponseCell* cell = nullptr;

  DetectionServices services() {
    return DetectionServices{
        .expire_timed_ip_blocks = [this] { steps.push_back("expire"); },
        .collect_system_status =
            [this] {
              steps.push_back("status");
              inventory::SystemStatus status;
              status.cpu_model = "M3";
              return status;
            },
        .collect_macos_inventory =
            [this](const inventory::InventorySettings&) {
              steps.push_back("inventory");
              inventory::MacInventory inventory;
              inventory.fim_snapshot = inventory_snapshot;
              return inventory;
            },
        .collect_siem_events =
            [this](siem::SiemCollector state, const siem::SiemSettings&) {
              steps.push_back("siem");
              state.journal_cursor = "after-pass";
              return siem::SiemCollectionPass{{event("siem")}, std::move(state)};
            },
        .collect_fim_snapshot =
            [this](const std::vector<std::string>& paths, const std::vector<std::string>& ignore,
                   const std::vector<std::string>& nodiff, bool recursive,
                   const std::vector<std::string>& restrict_to) {
              steps.push_back("fim_snapshot");
              snapshot_args.push_back({paths.at(0), ignore.at(0), nodiff.at(0),
                                       recursive ? "recursive" : "flat", restrict_to.at(0)});
              return fresh_snapshot;
            },
        .evaluate_fim_changes =
            [this](detection::fim::FimBaseline& baseline, const detection::fim::FimSnapshot& snapshot,
                   bool quiet) {
              steps.push_back(quiet ? "evaluate(quiet)" : "evaluate");
              for (const auto& entry : snapshot) baseline[entry.path] = entry;
              return EventList{event("fim_seed")};
            },
        .scan_fim_changes_with_yara =
            [this](detection::fim::FimBaseline& baseline, const detection::fim::FimSnapshot& snapshot,
                   const EventList& so_far, const detection::fim::FimSettings&, AgentMode mode, bool quiet) {
              steps.push_back(quiet ? "fim(quiet)" : "fim");
              fim_events_so_far.push_back(so_far.size());
              fim_modes.push_back(mode);
              for (const auto& entry : snapshot) baseline[entry.path] = entry;
              return EventList{event("fim")};
            },
        .scan_launch_items_for_rootkits =
            [this] {
              steps.push_back("rootkit");
              return EventList{event("rootkit")};
            },
        .check_container_runtime_risks =
            [this] {
              steps.push_back("container");
              return EventList{event("container")};
            },
        .drain_honeypot_hits =
            [this] {
              steps.push_back("honeypot");
              return EventList{event("honeypot")};
            },
        .take_pending_sensor_events =
            [this] {
              steps.push_back("sensor");
              return EventList{event("sensor")};
            },
        .check_canary_decoys =
            [this](detection::CanaryGuard& guard) {
              steps.push_back("canary");
              guard.reported_alerts.insert("checked");
              return detection::CanaryCheckResult{canary_events, canary_isolate};
            },
        .decide_local_active_responses =
            [this](siem::LocalResponseState& state, const std::vector<siem::LocalActiveResponse>& rules,
                   const EventList& events, std::int64_t now) {
              steps.push_back("decide(" + std::to_string(events.size()) + ")");
              EXPECT_EQ(now, kNow);
              EXPECT_EQ(rules.size(), 1u);
              if (cell != nullptr) {
                EXPECT_EQ(&state, &cell->state);
                // Another thread must find the lock taken.
                bool taken = std::async(std::launch::async, [this] {
                               if (!cell->mutex.try_lock()) return true;
                               cell->mutex.unlock();
                               return false;
                             }).get();
                lock_held_while_deciding.push_back(taken);
              }
              if (decide_throws) throw std::runtime_error("half way");
              state.cooldowns[{"r1", events.at(0).rule_code}] += 1;
              return std::vector<siem::ActiveResponseDecision>{
                  {"r1", "t", "block_ip", events.at(0).rule_code, std::nullopt}};
            },
        .run_local_active_responses =
            [this](AgentMode, const std::string& portal,
                   const std::vector<siem::ActiveResponseDecision>& decisions) {
              steps.push_back("respond(" + std::to_string(decisions.size()) + ")");
              portals.push_back(portal);
              responded.push_back(decisions);
              return decisions.empty() ? EventList{} : EventList{event("local_active_response")};
            },
        .set_network_isolation =
            [this](const std::string& portal, bool on) {
              steps.push_back(std::string("isolate(") + (on ? "on" : "off") + ")");
              portals.push_back(portal);
              return ActionResult{false, "izole edilemedi"};
            },
        .unix_time_now_secs = [] { return kNow; },
    };
  }
};

siem::SiemCollector state_with_version(std::string version) {
  siem::SiemCollector state;
  state.fim_policy_version = std::move(version);
  return state;
}

struct CycleFixture {
  Recorder recorder;
  SharedLocalResponseState cell = std::make_shared<LocalResponseCell>();
  CycleFixture() { recorder.cell = cell.get(); }

  DetectionResult inventory_cycle(bool collect_inventory, bool rootkit_scan, AgentMode mode,
                                  policy::AgentPolicy policy = policy_with_rule(),
                                  siem::SiemCollector state = state_with_version("v2")) {
    return run_inventory_detection_cycle(std::move(state), std::move(policy), detection::CanaryGuard{},
                                         cell, std::string(kPortal), collect_inventory, rootkit_scan,
                                         mode, recorder.services());
  }

  DetectionResult baseline_cycle(AgentMode mode, policy::AgentPolicy policy = policy_with_rule(),
                                 siem::SiemCollector state = state_with_version("v2")) {
    return run_baseline_detection_cycle(std::move(state), std::move(policy), detection::CanaryGuard{},
                                        cell, std::string(kPortal), mode, recorder.services());
  }
};

// ---------------------------------------------------------------------------
// Step order

TEST(InitialCollection, StepOrderAndTheFirstBaseline) {
  Recorder recorder;
  detection::CanaryGuard guard;
  guard.auto_isolate = true;
  DetectionResult result = run_initial_collection(siem::SiemCollector{}, policy_with_rule("v7"), guard,
                                                  recorder.services());
  EXPECT_EQ(recorder.steps, (Steps{"status", "inventory", "siem", "evaluate(quiet)", "canary"}));
  // The seeding events are discarded; canary events stay apart.
  EXPECT_EQ(rule_codes(result.events), (std::vector<std::string>{"siem"}));
  EXPECT_EQ(rule_codes(result.canary_events), (std::vector<std::string>{"ransomware_canary_tripped"}));
  EXPECT_TRUE(result.isolate_request);
  EXPECT_EQ(result.collector_state.journal_cursor, "after-pass");
  EXPECT_EQ(result.collector_state.fim_baseline.count("/etc/hosts"), 1u);
  EXPECT_EQ(result.collector_state.fim_policy_version, "v7");
  EXPECT_TRUE(result.canary_guard.auto_isolate);
  EXPECT_EQ(result.canary_guard.reported_alerts, std::set<std::string>{"checked"});
  ASSERT_TRUE(result.status);
  EXPECT_EQ(result.status->cpu_model, "M3");
  ASSERT_TRUE(result.inventory);
  EXPECT_EQ(result.inventory->fim_snapshot.size(), 1u);
}

TEST(InitialCollection, StoredBaselineOrEmptySnapshotIsLeftAlone) {
  {
    Recorder recorder;
    siem::SiemCollector state = state_with_version("v1");
    state.fim_baseline["/etc/sudoers"] = fim_entry("/etc/sudoers");
    DetectionResult result =
        run_initial_collection(state, policy_with_rule("v7"), {}, recorder.services());
    EXPECT_EQ(recorder.steps, (Steps{"status", "inventory", "siem", "canary"}));
    EXPECT_EQ(result.collector_state.fim_baseline, state.fim_baseline);
    EXPECT_EQ(result.collector_state.fim_policy_version, "v1");
  }
  {
    Recorder recorder;
    recorder.inventory_snapshot.clear();
    DetectionResult result = run_initial_collection(siem::SiemCollector{}, policy_with_rule("v7"), {},
                                                    recorder.services());
    EXPECT_EQ(recorder.steps, (Steps{"status", "inventory", "siem", "canary"}));
    EXPECT_EQ(result.collector_state.fim_policy_version, "");
  }
}

TEST(InventoryCycle, InventoryPassStepOrder) {
  CycleFixture f;
  DetectionResult result = f.inventory_cycle(true, true, AgentMode::full);
  EXPECT_EQ(f.recorder.steps,
            (Steps{"expire", "status", "inventory", "siem", "fim", "rootkit", "container", "honeypot",
                   "sensor", "canary", "decide(6)", "decide(1)", "respond(2)"}));
  EXPECT_EQ(rule_codes(result.events),
            (std::vector<std::string>{"siem", "fim", "rootkit", "container", "honeypot", "sensor",
                                      "local_active_response"}));
  EXPECT_EQ(rule_codes(result.canary_events), (std::vector<std::string>{"ransomware_canary_tripped"}));
  // The first batch decides on the pass's events, the second on the canary's.
  ASSERT_EQ(f.recorder.responded.size(), 1u);
  EXPECT_EQ(f.recorder.responded[0][0].target, "siem");
  EXPECT_EQ(f.recorder.responded[0][1].target, "ransomware_canary_tripped");
  EXPECT_EQ(f.recorder.lock_held_while_deciding, (std::vector<bool>{true, true}));
  EXPECT_EQ(f.recorder.portals, std::vector<std::string>{std::string(kPortal)});
  EXPECT_EQ(f.recorder.fim_events_so_far, std::vector<std::size_t>{1});
  EXPECT_EQ(f.recorder.fim_modes, std::vector<AgentMode>{AgentMode::full});
  EXPECT_TRUE(result.status);
  ASSERT_TRUE(result.inventory);
  EXPECT_EQ(result.collector_state.fim_baseline.count("/etc/hosts"), 1u);
  EXPECT_TRUE(result.isolate_request);
  EXPECT_EQ(result.canary_guard.reported_alerts, std::set<std::string>{"checked"});
}

TEST(InventoryCycle, OutsideAnInventoryPassOnlyStatusAndTheTail) {
  CycleFixture f;
  DetectionResult result = f.inventory_cycle(false, false, AgentMode::full);
  EXPECT_EQ(f.recorder.steps, (Steps{"expire", "status", "siem", "honeypot", "sensor", "canary",
                                     "decide(3)", "decide(1)", "respond(2)"}));
  EXPECT_TRUE(result.status);
  EXPECT_FALSE(result.inventory);
  EXPECT_EQ(result.collector_state.fim_policy_version, "v2");
}

TEST(InventoryCycle, SwitchesOfTheInventoryPass) {
  struct Case {
    std::string name;
    bool rootkit_scan;
    bool docker_monitor;
    bool empty_snapshot;
    Steps steps;
  };
  const Case cases[] = {
      {"no rootkit scan", false, true, false, {"expire", "status", "inventory", "siem", "fim", "container"}},
      {"docker monitor off", true, false, false, {"expire", "status", "inventory", "siem", "fim", "rootkit"}},
      {"empty snapshot", true, true, true, {"expire", "status", "inventory", "siem", "rootkit", "container"}},
  };
  for (const Case& c : cases) {
    CycleFixture f;
    if (c.empty_snapshot) f.recorder.inventory_snapshot.clear();
    policy::AgentPolicy policy = policy_with_rule();
    policy.docker_monitor = c.docker_monitor;
    f.inventory_cycle(true, c.rootkit_scan, AgentMode::full, policy);
    Steps head(f.recorder.steps.begin(), f.recorder.steps.begin() + static_cast<long>(c.steps.size()));
    EXPECT_EQ(head, c.steps) << c.name;
    EXPECT_EQ(f.recorder.steps.at(c.steps.size()), "honeypot") << c.name;
  }
}

TEST(BaselineCycle, StepOrderWithRealtimeFim) {
  CycleFixture f;
  DetectionResult result = f.baseline_cycle(AgentMode::siem_active);
  EXPECT_EQ(f.recorder.steps, (Steps{"expire", "siem", "fim_snapshot", "fim", "honeypot", "sensor",
                                     "canary", "decide(4)", "decide(1)", "respond(2)"}));
  EXPECT_EQ(f.recorder.snapshot_args,
            (std::vector<std::vector<std::string>>{{"/srv/app", "*.log", "*.db", "recursive", "*.conf"}}));
  EXPECT_EQ(f.recorder.fim_modes, std::vector<AgentMode>{AgentMode::siem_active});
  EXPECT_EQ(rule_codes(result.events),
            (std::vector<std::string>{"siem", "fim", "honeypot", "sensor", "local_active_response"}));
  EXPECT_FALSE(result.status);
  EXPECT_FALSE(result.inventory);
  EXPECT_EQ(result.collector_state.fim_baseline.count("/srv/app/a.conf"), 1u);
}

TEST(BaselineCycle, WithoutRealtimeFimNoEvaluationAndTheVersionStays) {
  CycleFixture f;
  policy::AgentPolicy policy = policy_with_rule("v9");
  policy.realtime_fim = false;
  DetectionResult result = f.baseline_cycle(AgentMode::full, policy, state_with_version("v2"));
  EXPECT_EQ(f.recorder.steps, (Steps{"expire", "siem", "honeypot", "sensor", "canary", "decide(3)",
                                     "decide(1)", "respond(2)"}));
  EXPECT_EQ(result.collector_state.fim_policy_version, "v2");
  EXPECT_TRUE(result.collector_state.fim_baseline.empty());
}

// ---------------------------------------------------------------------------
// Local responses

TEST(DetectionCycles, SiemModeMakesNoLocalResponseDecisions) {
  CycleFixture f;
  f.inventory_cycle(true, true, AgentMode::siem);
  EXPECT_EQ(f.recorder.steps, (Steps{"expire", "status", "inventory", "siem", "fim", "rootkit",
                                     "container", "honeypot", "sensor", "canary"}));
  f.recorder.steps.clear();
  f.baseline_cycle(AgentMode::siem);
  EXPECT_EQ(f.recorder.steps,
            (Steps{"expire", "siem", "fim_snapshot", "fim", "honeypot", "sensor", "canary"}));
  EXPECT_TRUE(f.cell->state.cooldowns.empty());
}

TEST(DetectionCycles, NoRulesMeansTheSharedStateIsNotLocked) {
  CycleFixture f;
  policy::AgentPolicy policy = policy_with_rule();
  policy.local_active_responses.clear();
  std::unique_lock held(f.cell->mutex);
  auto job = std::async(std::launch::async, [&] { return f.baseline_cycle(AgentMode::full, policy); });
  const bool finished = job.wait_for(10s) == std::future_status::ready;
  held.unlock();
  job.wait();
  EXPECT_TRUE(finished);
  EXPECT_EQ(f.recorder.steps.back(), "canary");
}

TEST(DetectionCycles, WithoutCanaryEventsOneBatchIsDecided) {
  CycleFixture f;
  f.recorder.canary_events.clear();
  f.recorder.canary_isolate = false;
  DetectionResult result = f.baseline_cycle(AgentMode::full);
  EXPECT_EQ(f.recorder.steps.back(), "respond(1)");
  EXPECT_EQ(f.recorder.steps.at(f.recorder.steps.size() - 2), "decide(4)");
  EXPECT_TRUE(result.canary_events.empty());
  EXPECT_FALSE(result.isolate_request);
}

TEST(DetectionCycles, LocalResponseStateCarriesOverBetweenCycles) {
  CycleFixture f;
  f.baseline_cycle(AgentMode::full);
  f.inventory_cycle(false, false, AgentMode::full);
  EXPECT_EQ((f.cell->state.cooldowns[{"r1", "siem"}]), 2u);
  EXPECT_EQ((f.cell->state.cooldowns[{"r1", "ransomware_canary_tripped"}]), 2u);
}

TEST(DetectionCycles, FailedDecisionPoisonsTheStateAndThePassGoesOn) {
  CycleFixture f;
  f.recorder.decide_throws = true;
  DetectionResult result = f.baseline_cycle(AgentMode::full);
  EXPECT_TRUE(f.cell->poisoned);
  // The canary batch finds the state poisoned and decides nothing.
  EXPECT_EQ(f.recorder.steps, (Steps{"expire", "siem", "fim_snapshot", "fim", "honeypot", "sensor",
                                     "canary", "decide(4)", "respond(0)"}));
  EXPECT_EQ(rule_codes(result.events), (std::vector<std::string>{"siem", "fim", "honeypot", "sensor"}));

  f.recorder.steps.clear();
  f.recorder.decide_throws = false;
  f.inventory_cycle(false, false, AgentMode::full);
  EXPECT_EQ(f.recorder.steps.back(), "respond(0)");
  EXPECT_EQ(std::ranges::count_if(f.recorder.steps, [](const std::string& s) { return s.starts_with("decide"); }),
            0);
}

// ---------------------------------------------------------------------------
// File integrity after a policy change

TEST(DetectionCycles, QuietOnceAfterAPolicyVersionChange) {
  struct Case {
    std::string stored_version;
    std::string policy_version;
    std::string step;
  };
  const Case cases[] = {
      {"v1", "v2", "fim(quiet)"},
      {"v2", "v2", "fim"},
      {"", "v2", "fim"},
  };
  for (const Case& c : cases) {
    CycleFixture f;
    DetectionResult first = f.baseline_cycle(AgentMode::full, policy_with_rule(c.policy_version),
                                             state_with_version(c.stored_version));
    EXPECT_EQ(f.recorder.steps.at(2), "fim_snapshot");
    EXPECT_EQ(f.recorder.steps.at(3), c.step) << c.stored_version;
    EXPECT_EQ(first.collector_state.fim_policy_version, c.policy_version);

    f.recorder.steps.clear();
    f.inventory_cycle(true, false, AgentMode::full, policy_with_rule(c.policy_version),
                      first.collector_state);
    EXPECT_EQ(f.recorder.steps.at(4), "fim") << "the next pass is not quiet";
  }
}

// ---------------------------------------------------------------------------
// Canary isolation and the container check's time limit

TEST(CanaryIsolation, IsolatesThroughTheSessionsPortalAddress) {
  Recorder recorder;
  ActionResult result = run_canary_isolation(std::string(kPortal), recorder.services());
  EXPECT_EQ(recorder.steps, Steps{"isolate(on)"});
  EXPECT_EQ(recorder.portals, std::vector<std::string>{std::string(kPortal)});
  EXPECT_EQ(result, (ActionResult{false, "izole edilemedi"}));
}

TEST(InventoryCycle, HungDockerIsCutOffAndTheCycleReturns) {
  test::FakeCommandDir fakes;
  fakes.add("docker", "sleep 60");
  CycleFixture f;
  DetectionServices services = f.recorder.services();
  services.check_container_runtime_risks = [] { return check_container_runtime_risks(1); };
  const auto start = std::chrono::steady_clock::now();
  DetectionResult result =
      run_inventory_detection_cycle(state_with_version("v2"), policy_with_rule(), {}, f.cell,
                                    std::string(kPortal), true, true, AgentMode::full, services);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(rule_codes(result.events),
            (std::vector<std::string>{"siem", "fim", "rootkit", "honeypot", "sensor",
                                      "local_active_response"}));
  EXPECT_TRUE(result.status);
}

}  // namespace
}  // namespace tarvexo::portal
