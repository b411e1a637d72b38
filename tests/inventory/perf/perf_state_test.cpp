#include "inventory/perf/perf_state.hpp"

#include <gtest/gtest.h>

namespace tarvexo::inventory::perf {
namespace {

PerfEvent event(int n) {
  PerfEvent e;
  e.kind = "cpu_spike";
  e.severity = "warn";
  e.summary = "event " + std::to_string(n);
  e.occurred_at = "@" + std::to_string(n);
  return e;
}

std::vector<PerfEvent> events(int from, int to) {
  std::vector<PerfEvent> out;
  for (int n = from; n <= to; ++n) out.push_back(event(n));
  return out;
}

std::vector<std::string> summaries(const std::vector<PerfEvent>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.summary);
  return out;
}

std::vector<PerfEvent> take_all() {
  std::vector<PerfEvent> all;
  for (auto batch = take_perf_events(); !batch.empty(); batch = take_perf_events()) {
    all.insert(all.end(), batch.begin(), batch.end());
  }
  return all;
}

class PerfStateTest : public ::testing::Test {
 protected:
  PerfStateTest() { take_all(); }
  ~PerfStateTest() override { take_all(); }
};

TEST_F(PerfStateTest, TakesTwentyOldestFirst) {
  record_perf_sample({}, events(1, 25));
  EXPECT_EQ(summaries(take_perf_events()), summaries(events(1, 20)));
  EXPECT_EQ(summaries(take_perf_events()), summaries(events(21, 25)));
  EXPECT_TRUE(take_perf_events().empty());
}

TEST_F(PerfStateTest, SamplerKeepsTheNewestForty) {
  record_perf_sample({}, events(1, 45));
  EXPECT_EQ(summaries(take_all()), summaries(events(6, 45)));
}

TEST_F(PerfStateTest, RequeuePutsGivenEventsInFrontAndDropsTheOldestGivenWhenFull) {
  record_perf_sample({}, events(100, 134));  // 35 queued
  requeue_perf_events(events(1, 10));
  EXPECT_EQ(summaries(take_all()), [] {
    auto expected = summaries(events(6, 10));
    auto rest = summaries(events(100, 134));
    expected.insert(expected.end(), rest.begin(), rest.end());
    return expected;
  }());

  record_perf_sample({}, events(1, 40));
  requeue_perf_events(events(200, 205));
  EXPECT_EQ(summaries(take_all()), summaries(events(1, 40)));
}

TEST_F(PerfStateTest, SummaryIsReplacedWhole) {
  PerfSummary first;
  first.swap_pct = 12;
  record_perf_sample(first, {});
  PerfSummary second;
  second.top_cpu_proc = "kernel_task";
  record_perf_sample(second, {});
  EXPECT_EQ(read_perf_summary(), second);
}

TEST(PerfJson, AbsentMembersAndEmptyCulpritsAreLeftOut) {
  PerfEvent e = event(1);
  e.kind = "net_latency";
  e.net_latency_ms = 250;
  e.source = "agent_blackbox";
  EXPECT_EQ(json::dump_compact(perf_event_to_json(e)),
            R"({"duration_secs":0,"kind":"net_latency","net_latency_ms":250,"occurred_at":"@1",)"
            R"("severity":"warn","source":"agent_blackbox","summary":"event 1"})");
  e.culprits.push_back({"Safari", 812, 42.5, 900, 12});
  e.cpu_temp_c = std::numeric_limits<float>::infinity();
  EXPECT_EQ(json::dump_compact(perf_event_to_json(e)["culprits"]),
            R"([{"cpu_pct":42.5,"disk_kb_s":12,"mem_mb":900,"name":"Safari","pid":812}])");
  EXPECT_EQ(json::dump_compact(perf_event_to_json(e)["cpu_temp_c"]), "null");
  EXPECT_EQ(json::dump_compact(perf_summary_to_json(PerfSummary{})), R"({"throttled":false})");
}

}  // namespace
}  // namespace tarvexo::inventory::perf
