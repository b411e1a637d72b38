#include "inventory/perf/perf_sampler.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "host/files.hpp"

namespace tarvexo::inventory::perf {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

PerfFigures cpu(std::uint8_t pct) { return PerfFigures{.cpu_pct = pct}; }

PerfCulprit row(std::string name, std::uint32_t pid, double cpu_pct, std::uint32_t mem_mb,
                std::uint32_t disk_kb_s) {
  return PerfCulprit{std::move(name), pid, cpu_pct, mem_mb, disk_kb_s};
}

// Runs the decision of one cycle per figure set, 10 seconds apart from `start`.
struct Book {
  PerfState state;
  std::uint64_t now = 1'700'000'000;
  PerfOrderings orderings;

  std::vector<PerfEvent> cycle(const PerfFigures& figures) {
    auto decided = decide_perf_cycle(state, figures, orderings, now);
    now += kSecsPerSample;
    return decided.raised;
  }
  // Two cycles; the events of the second.
  std::vector<PerfEvent> twice(const PerfFigures& figures) {
    EXPECT_TRUE(cycle(figures).empty());
    return cycle(figures);
  }
};

TEST(PerfCandidates, ActiveAndSeverityTable) {
  const struct {
    const char* name;
    PerfFigures figures;
    std::optional<std::string> kind;
    std::string severity;
  } cases[] = {
      {"cpu 84", cpu(84), std::nullopt, ""},
      {"cpu 85", cpu(85), "cpu_spike", "warn"},
      {"cpu 95", cpu(95), "cpu_spike", "critical"},
      {"ram 89 with swap 80", {.ram_pct = 89, .swap_pct = 80}, "ram_pressure", "warn"},
      {"ram 89 without swap", {.ram_pct = 89}, std::nullopt, ""},
      {"ram 84 with swap 100", {.ram_pct = 84, .swap_pct = 100}, std::nullopt, ""},
      {"ram 90 alone", {.ram_pct = 90}, "ram_pressure", "warn"},
      {"ram 95", {.ram_pct = 95}, "ram_pressure", "critical"},
      {"latency 149", {.net_latency_ms = 149}, std::nullopt, ""},
      {"latency 150", {.net_latency_ms = 150}, "net_latency", "warn"},
      {"latency 299", {.net_latency_ms = 299}, "net_latency", "warn"},
      {"latency 300", {.net_latency_ms = 300}, "net_latency", "critical"},
      {"loss 33", {.net_loss_pct = 33}, "net_latency", "warn"},
      {"loss 66", {.net_loss_pct = 66}, "net_latency", "critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    const auto raised = book.twice(c.figures);
    if (!c.kind) {
      EXPECT_TRUE(raised.empty());
      continue;
    }
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].kind, *c.kind);
    EXPECT_EQ(raised[0].duration_secs, 20u);
    EXPECT_EQ(raised[0].severity, c.severity);
  }
}

TEST(PerfCandidates, ASustainedSpikeWarnsThenComesBackCriticalWithItsFullDuration) {
  Book book;
  EXPECT_TRUE(book.cycle(cpu(90)).empty()) << "one cycle is not enough";
  auto first = book.cycle(cpu(90));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].severity, "warn");
  EXPECT_EQ(first[0].duration_secs, 20u);
  const std::uint64_t raised_at = book.now - kSecsPerSample;
  std::vector<PerfEvent> next;
  while (next.empty()) {
    ASSERT_LT(book.now, raised_at + 400);
    next = book.cycle(cpu(90));
  }
  EXPECT_GE(book.now - kSecsPerSample - raised_at, kReraiseAfterSecs);
  EXPECT_EQ(next[0].duration_secs, 200u);
  EXPECT_EQ(next[0].severity, "critical");
}

TEST(PerfCandidates, LastRaisedOutlivesAResetStreak) {
  Book book;
  ASSERT_EQ(book.twice(cpu(90)).size(), 1u);
  EXPECT_TRUE(book.cycle(cpu(10)).empty());
  EXPECT_EQ(book.state.active_streak.at("cpu_spike"), 0u);
  // A new episode 30 s after the event stays silent until 180 s have passed.
  EXPECT_TRUE(book.twice(cpu(90)).empty());
  while (book.now < book.state.last_raised.at("cpu_spike") + kReraiseAfterSecs) {
    EXPECT_TRUE(book.cycle(cpu(90)).empty());
  }
  EXPECT_EQ(book.cycle(cpu(90)).size(), 1u);
  // The kinds that have no source keep a streak of 0.
  EXPECT_EQ(book.state.active_streak.at("disk_bottleneck"), 0u);
  EXPECT_EQ(book.state.active_streak.at("thermal_throttle"), 0u);
}

TEST(PerfCandidates, ExactEventsAndSummaries) {
  Book book;
  book.orderings = order_perf_rows({row("idle", 1, 0.5, 10, 0), row("Safari", 812, 60.2, 900, 12),
                                    row("mds", 90, 10, 3000, 5000)});
  const PerfFigures figures{.cpu_pct = 96,
                            .ram_pct = 91,
                            .swap_pct = std::nullopt,
                            .cpu_freq_mhz = 3200,
                            .net_latency_ms = 180,
                            .net_loss_pct = 0};
  const auto raised = book.twice(figures);
  ASSERT_EQ(raised.size(), 3u);
  EXPECT_EQ(raised[0].summary, "20 sn yüksek CPU (%96): en yoğun süreç `Safari`");
  EXPECT_EQ(raised[1].summary, "20 sn bellek baskısı (RAM %91, Swap %0): `mds`");
  EXPECT_EQ(raised[2].summary, "20 sn uç nokta ağ gecikmesi (180 ms, %0 kayıp)");
  EXPECT_EQ(raised[0].culprits.size(), 3u);
  EXPECT_EQ(raised[0].culprits[0].name, "Safari");
  EXPECT_EQ(raised[1].culprits[0].name, "mds");
  EXPECT_TRUE(raised[2].culprits.empty());

  PerfEvent expected;
  expected.kind = "net_latency";
  expected.severity = "warn";
  expected.duration_secs = 20;
  expected.cpu_pct = 96;
  expected.ram_pct = 91;
  expected.cpu_freq_mhz = 3200;
  expected.net_latency_ms = 180;
  expected.net_loss_pct = 0;
  expected.source = "agent_blackbox";
  expected.summary = raised[2].summary;
  expected.occurred_at = "@" + std::to_string(book.now - kSecsPerSample);
  EXPECT_EQ(raised[2], expected);
}

TEST(PerfCandidates, WithoutProcessesTheCulpritIsTheSystem) {
  Book book;
  const auto raised = book.twice(cpu(99));
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].summary, "20 sn yüksek CPU (%99): en yoğun süreç `sistem`");
  EXPECT_TRUE(raised[0].culprits.empty());
  const auto summary = decide_perf_cycle(book.state, {}, {}, book.now).summary;
  EXPECT_EQ(json::dump_compact(perf_summary_to_json(summary)), R"({"throttled":false})");
}

TEST(PerfRows, OrderingsAndSummaryNames) {
  // Ties keep the order of the list that was re-sorted.
  const auto orderings = order_perf_rows({row("a", 1, 5, 100, 7), row("b", 2, 9, 100, 7),
                                          row("c", 3, 5, 300, 1), row("d", 4, 1, 50, 9),
                                          row("e", 5, 9, 10, 0), row("f", 6, 0, 1, 0)});
  auto names = [](const std::vector<PerfCulprit>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.name;
    return out;
  };
  EXPECT_EQ(names(orderings.by_cpu), "beacdf");
  EXPECT_EQ(names(orderings.by_disk), "dbacef");
  EXPECT_EQ(names(orderings.by_memory), "cbadef");
  PerfState state;
  const auto summary = decide_perf_cycle(state, {.swap_pct = 12}, orderings, 5).summary;
  EXPECT_EQ(summary.top_cpu_proc, "b");
  EXPECT_EQ(summary.top_disk_proc, "d");
  EXPECT_EQ(summary.top_ram_proc, "c");
  EXPECT_EQ(summary.swap_pct, 12u);
  EXPECT_FALSE(summary.throttled);
}

TEST(PerfRows, MachineFigures) {
  platform::SystemInfo info;
  EXPECT_FALSE(machine_figures(info).cpu_pct) << "no processor listed";
  info.processors = {{"x", 0}, {"y", 2400}, {"z", 3100}};
  info.global_cpu_pct = 84.5;
  info.memory = {1000, 895, 400, 100};
  const auto figures = machine_figures(info);
  EXPECT_EQ(figures.cpu_pct, 85u);
  EXPECT_EQ(figures.ram_pct, 90u);
  EXPECT_EQ(figures.swap_pct, 75u);
  EXPECT_EQ(figures.cpu_freq_mhz, 3100u);
  info.processors = {{"x", 0}};
  info.memory = {};
  EXPECT_FALSE(machine_figures(info).cpu_freq_mhz);
  EXPECT_FALSE(machine_figures(info).ram_pct);
  EXPECT_FALSE(machine_figures(info).swap_pct);
}

TEST(PerfStore, AQueueOfFortyKeepsTheNewest) {
  PerfState state;
  std::vector<PerfEvent> raised(45);
  for (int i = 0; i < 45; ++i) raised[i].summary = std::to_string(i);
  store_perf_sample(state, {}, raised);
  auto taken = take_perf_events_from(state);
  ASSERT_EQ(taken.size(), kPerfEventsPerReport);
  EXPECT_EQ(taken.front().summary, "5");
  take_perf_events_from(state);
  // 10 given back onto 35: the 5 newest given stand in front.
  std::vector<PerfEvent> queued(35), given(10);
  for (int i = 0; i < 10; ++i) given[i].summary = "g" + std::to_string(i);
  store_perf_sample(state, {}, queued);
  requeue_perf_events_into(state, given);
  taken = take_perf_events_from(state);
  EXPECT_EQ(taken.front().summary, "g5");
  EXPECT_EQ(taken[4].summary, "g9");
  EXPECT_EQ(state.pending_events.size(), 20u);
}

TEST(PerfStore, AFaultInsideTheLockBreaksTheStoreForGood) {
  PerfState state;
  PerfSummary first;
  first.swap_pct = 1;
  store_perf_sample(state, first, std::vector<PerfEvent>(3));
  EXPECT_FALSE(with_perf_state(state, [](PerfState&) -> int { throw std::runtime_error("x"); }));
  EXPECT_TRUE(state.broken);
  EXPECT_TRUE(take_perf_events_from(state).empty());
  EXPECT_FALSE(read_perf_summary_from(state));
  requeue_perf_events_into(state, std::vector<PerfEvent>(2));
  EXPECT_EQ(state.pending_events.size(), 3u) << "requeue discards";

  // The sampler's cycle stores nothing and leaves the books alone.
  PerfSampler sampler = start_perf_sampler(platform::make_system_info());
  LatencyProbeServices no_network{[] { return std::string(); },
                                  [](const std::string&) { return std::vector<tcp::endpoint>{}; },
                                  [](const tcp::endpoint&, std::chrono::milliseconds) {
                                    return ConnectAttempt{};
                                  }};
  run_perf_cycle(sampler, state, no_network, 100);
  EXPECT_EQ(sampler.rounds_done, 1u);
  EXPECT_TRUE(state.active_streak.empty());
  EXPECT_EQ(state.latest_summary->swap_pct, 1u);
}

TEST(PerfSamplerCycle, ARealCycleStoresASummaryOfThisMachine) {
  PerfState state;
  PerfSampler sampler = start_perf_sampler(platform::make_system_info());
  LatencyProbeServices probe{[] { return std::string("https://portal.test"); },
                             [](const std::string&) { return std::vector<tcp::endpoint>{}; },
                             [](const tcp::endpoint&, std::chrono::milliseconds) {
                               return ConnectAttempt{};
                             }};
  run_perf_cycle(sampler, state, probe, 100);
  const auto summary = read_perf_summary_from(state);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->top_cpu_proc);
  EXPECT_TRUE(summary->top_ram_proc);
  EXPECT_FALSE(summary->net_latency_ms);
  EXPECT_EQ(state.active_streak.size(), 5u);
}

// ---- the latency probe ----

TEST(LatencyProbe, CyclesThatProbe) {
  std::vector<std::uint64_t> probing;
  for (std::uint64_t rounds = 0; rounds < 18; ++rounds) {
    if (is_latency_probe_cycle(rounds)) probing.push_back(rounds + 1);
  }
  EXPECT_EQ(probing, (std::vector<std::uint64_t>{1, 6, 12, 18}));
}

TEST(LatencyProbe, Targets) {
  const struct {
    std::string url;
    std::optional<std::string> target;
  } cases[] = {
      {"https://portal.example.com", "portal.example.com:443"},
      {"https://portal.example.com:8443/base", "portal.example.com:8443"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://portal.example.com/x", "portal.example.com:80"},
      {"https://[2001:db8::1]/x", "[2001:db8::1]:443"},
      {"https://[::1]:8443", "[::1]:8443"},
      {"https://portal.example.com?tenant=a", "portal.example.com:443"},
      {"https:///x", std::nullopt},
      {"https://portal.example.com:99999", std::nullopt},
      {"ftp://portal.example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_probe_target(c.url), c.target) << c.url;
  EXPECT_EQ(latency_probe_targets("ftp://x"),
            (std::vector<std::string>{"1.1.1.1:53", "9.9.9.9:53"}));
  EXPECT_EQ(latency_probe_targets("https://p").front(), "p:443");
}

ConnectAttempt attempt(ConnectOutcome outcome, int ms) {
  return ConnectAttempt{outcome, std::chrono::milliseconds(ms)};
}

TEST(LatencyProbe, MedianAndLoss) {
  using enum ConnectOutcome;
  const struct {
    std::vector<ConnectAttempt> attempts;
    LatencyFigures expected;
  } cases[] = {
      {{attempt(completed, 30), attempt(refused, 10), attempt(completed, 20)}, {20, 0}},
      {{attempt(completed, 30), attempt(failed, 800), attempt(completed, 20)}, {30, 33}},
      {{attempt(failed, 800), attempt(completed, 0), attempt(failed, 800)}, {1, 66}},
      {{attempt(failed, 800), attempt(failed, 800), attempt(failed, 800)}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(latency_from_attempts(c.attempts), c.expected);
}

TEST(LatencyProbe, ChoosesTheFirstTargetThatAnswers) {
  const tcp::endpoint portal(boost::asio::ip::make_address("192.0.2.1"), 443);
  const tcp::endpoint resolver(boost::asio::ip::make_address("192.0.2.53"), 53);
  std::vector<std::string> resolved;
  std::vector<tcp::endpoint> connected;
  int portal_connects = 0;
  LatencyProbeServices services{
      [] { return std::string("https://portal.test"); },
      [&](const std::string& target) {
        resolved.push_back(target);
        if (target == "portal.test:443") return std::vector<tcp::endpoint>{portal, resolver};
        if (target == "1.1.1.1:53") return std::vector<tcp::endpoint>{};
        return std::vector<tcp::endpoint>{resolver};
      },
      [&](const tcp::endpoint& endpoint, std::chrono::milliseconds timeout) {
        EXPECT_EQ(timeout, 800ms);
        connected.push_back(endpoint);
        if (endpoint == portal) {
          ++portal_connects;
          return attempt(ConnectOutcome::failed, 800);  // timed out
        }
        return attempt(ConnectOutcome::refused, 40 + static_cast<int>(connected.size()));
      }};
  const auto figures = probe_latency(services);
  EXPECT_EQ(resolved, (std::vector<std::string>{"portal.test:443", "1.1.1.1:53", "9.9.9.9:53"}));
  EXPECT_EQ(portal_connects, 1) << "only the first address of a target is tried";
  ASSERT_EQ(connected.size(), 5u);
  EXPECT_EQ(figures, (LatencyFigures{44, 0}));

  services.connect = [](const tcp::endpoint&, std::chrono::milliseconds) {
    return attempt(ConnectOutcome::failed, 800);
  };
  EXPECT_EQ(probe_latency(services), LatencyFigures{});
}

TEST(LatencyProbe, RealLoopbackConnectsCompleteOrAreRefused) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t open_port = ntohs(address.sin_port);

  const auto endpoints = resolve_host_port("127.0.0.1:" + std::to_string(open_port));
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(connect_with_timeout(endpoints[0], 800ms).outcome, ConnectOutcome::completed);

  listener.close();
  EXPECT_EQ(connect_with_timeout(endpoints[0], 800ms).outcome, ConnectOutcome::refused);
  EXPECT_EQ(resolve_host_port("[::1]:" + std::to_string(open_port)).size(), 1u);
  EXPECT_TRUE(resolve_host_port("no-port").empty());
}

}  // namespace
}  // namespace tarvexo::inventory::perf
