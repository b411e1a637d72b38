#include "siem/local_response.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;

LocalActiveResponse rule(std::string action, std::uint32_t min_count = 1,
                                 std::uint64_t window = 60,
                                 std::optional<std::uint64_t> ttl = std::nullopt,
                                 std::string trigger = "auth_failed", std::string id = "r1") {
  return LocalActiveResponse{std::move(id), std::move(trigger), min_count,
                                     window,        std::move(action),  ttl};
}

detection::SecurityEvent from_ip(std::string ip, std::optional<std::uint32_t> count = std::nullopt) {
  detection::SecurityEvent e;
  e.rule_code = "auth_failed";
  e.summary = "failed login";
  e.source_ip = std::move(ip);
  e.count = count;
  return e;
}

std::vector<std::string> targets(const std::vector<ActiveResponseDecision>& decisions) {
  std::vector<std::string> out;
  for (const auto& d : decisions) out.push_back(d.target);
  return out;
}

TEST(LocalResponse, ThresholdWithinOneCycleDecidesOnceAndThenStaysQuiet) {
  LocalResponseState state;
  const std::vector rules{rule("block_ip", 3)};
  auto decisions = decide_local_active_responses(state, rules,
                                                 {from_ip("203.0.113.9"), from_ip("203.0.113.9"),
                                                  from_ip("203.0.113.9"), from_ip("203.0.113.9")},
                                                 kNow);
  ASSERT_EQ(decisions.size(), 1u);
  const ActiveResponseDecision expected{"r1", "auth_failed", "block_ip", "203.0.113.9", {}};
  EXPECT_EQ(decisions[0], expected);

  // The quiet period (60 s) swallows further events without counting them.
  EXPECT_TRUE(
      (decide_local_active_responses(state, rules, {from_ip("203.0.113.9")}, kNow + 30).empty()));
  EXPECT_TRUE(
      (decide_local_active_responses(state, rules, {from_ip("203.0.113.9")}, kNow + 60).empty()));
  EXPECT_EQ((state.counters[{"r1", "203.0.113.9"}].size()), 1u);
}

TEST(LocalResponse, CountsAndWindows) {
  const struct {
    const char* name;
    std::uint32_t min_count;
    std::uint64_t window;
    std::vector<std::pair<std::int64_t, std::optional<std::uint32_t>>> events;  // (offset, count)
    std::size_t decisions;
  } cases[] = {
      {"min_count 0 decides on the first event", 0, 60, {{0, {}}}, 1},
      {"count 5 fires threshold 5 at once", 5, 60, {{0, 5}}, 1},
      {"count 0 counts as 1", 2, 60, {{0, 0}}, 0},
      {"count 10000 counts as 500", 501, 60, {{0, 10000}}, 0},
      {"count 10000 reaches 500", 500, 60, {{0, 10000}}, 1},
      {"window 0 is five seconds: 4 s apart count together", 2, 0, {{0, {}}, {4, {}}}, 1},
      {"window 0 is five seconds: 5 s apart do not", 2, 0, {{0, {}}, {5, {}}}, 0},
      {"window 7200 is cut to 3600", 2, 7200, {{0, {}}, {3600, {}}}, 0},
      {"window 7200 keeps 3599", 2, 7200, {{0, {}}, {3599, {}}}, 1},
  };
  for (const auto& c : cases) {
    LocalResponseState state;
    const std::vector rules{rule("block_ip", c.min_count, c.window)};
    std::size_t decided = 0;
    for (const auto& [offset, count] : c.events) {
      decided +=
          decide_local_active_responses(state, rules, {from_ip("10.0.0.5", count)}, kNow + offset)
              .size();
    }
    EXPECT_EQ(decided, c.decisions) << c.name;
  }
}

TEST(LocalResponse, HoldFollowsTheTtlOrTheQuietPeriod) {
  const struct {
    std::uint64_t window;
    std::optional<std::uint64_t> ttl;
    std::int64_t quiet_until;
  } cases[] = {
      {0, std::nullopt, 60}, {7200, std::nullopt, 3600}, {120, std::nullopt, 120},
      {60, 10, 30},          {60, 200000, 86400},
  };
  for (const auto& c : cases) {
    LocalResponseState state;
    const std::vector rules{rule("block_ip", 1, c.window, c.ttl)};
    auto decisions = decide_local_active_responses(state, rules, {from_ip("10.0.0.5")}, kNow);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].ttl_secs, c.ttl);
    EXPECT_EQ((state.cooldowns.at({"r1", "10.0.0.5"})),
              static_cast<std::uint64_t>(kNow + c.quiet_until));
    EXPECT_TRUE((
        decide_local_active_responses(state, rules, {from_ip("10.0.0.5")}, kNow + c.quiet_until - 1)
            .empty()));
    EXPECT_EQ(
        (decide_local_active_responses(state, rules, {from_ip("10.0.0.5")}, kNow + c.quiet_until)
             .size()),
        1u);
  }
}

TEST(LocalResponse, AddressesCountApartAndRefusedAddressesDecideNothing) {
  LocalResponseState state;
  const std::vector rules{rule("block_ip", 2)};
  std::vector<detection::SecurityEvent> events;
  for (std::string ip : {"127.0.0.5", "0.0.0.0", "239.1.1.1", "224.0.0.1", "::1", "::", "ff02::1",
                         "not-an-ip", "10.0.0.5", " 2001:db8::7 ", "10.0.0.6"}) {
    events.push_back(from_ip(ip));
    events.push_back(from_ip(ip));
  }
  EXPECT_EQ(targets(decide_local_active_responses(state, rules, events, kNow)),
            (std::vector<std::string>{"10.0.0.5", "2001:db8::7", "10.0.0.6"}));
}

TEST(LocalResponse, ProcessAccountFileAndHostTargets) {
  test::TempDir tmp;
  test::write_text_file(tmp / "dropper.bin", "x");
  fs::create_directories(tmp / "dir");
  const std::string own_pid = std::to_string(::getpid());

  detection::SecurityEvent base;
  base.rule_code = "suspicious_process";
  base.summary = "s";
  auto with = [&](auto setter) {
    detection::SecurityEvent e = base;
    setter(e);
    return e;
  };
  const struct {
    std::string action;
    detection::SecurityEvent event;
    std::optional<std::string> target;
  } cases[] = {
      {"kill_process", with([](auto& e) { e.pid = 4242; }), "4242"},
      {"kill_process", with([](auto& e) { e.pid = 10; }), std::nullopt},
      {"kill_process", with([](auto& e) { e.pid = static_cast<std::uint32_t>(::getpid()); }),
       std::nullopt},
      {"kill_process", base, std::nullopt},
      {"disable_local_user", with([](auto& e) { e.username = " mallory.x "; }), "mallory.x"},
      {"disable_local_user", with([](auto& e) { e.username = "Root"; }), std::nullopt},
      {"disable_local_user", with([](auto& e) { e.username = "SYSTEM"; }), std::nullopt},
      {"disable_local_user", with([](auto& e) { e.username = "Administrator"; }), std::nullopt},
      {"disable_local_user", with([](auto& e) { e.username = "-evil"; }), std::nullopt},
      {"disable_local_user", with([](auto& e) { e.username = "a b"; }), std::nullopt},
      {"disable_local_user", with([](auto& e) { e.username = std::string(65, 'a'); }),
       std::nullopt},
      {"quarantine_file", with([&](auto& e) { e.command_line = (tmp / "dropper.bin").string(); }),
       (tmp / "dropper.bin").string()},
      {"quarantine_file", with([&](auto& e) { e.process_name = (tmp / "dropper.bin").string(); }),
       (tmp / "dropper.bin").string()},
      {"quarantine_file", with([&](auto& e) { e.command_line = (tmp / "dir").string(); }),
       std::nullopt},
      {"quarantine_file",
       with([&](auto& e) { e.command_line = (tmp / "dir" / ".." / "dropper.bin").string(); }),
       std::nullopt},
      {"quarantine_file", with([&](auto& e) { e.command_line = (tmp / "missing").string(); }),
       std::nullopt},
      {"isolate_network", base, "host"},
      {"reboot", with([](auto& e) { e.pid = 4242; }), std::nullopt},
  };
  for (const auto& c : cases) {
    LocalResponseState state;
    const std::vector rules{rule(c.action, 1, 60, std::nullopt, "suspicious_process")};
    auto decisions = decide_local_active_responses(state, rules, {c.event}, kNow);
    if (c.target) {
      ASSERT_EQ(decisions.size(), 1u) << c.action << " " << *c.target;
      EXPECT_EQ(decisions[0].target, *c.target);
    } else {
      EXPECT_TRUE(decisions.empty()) << c.action;
    }
  }
}

TEST(LocalResponse, RulesAreTrimmedCappedAndMatchedExactly) {
  LocalResponseState state;
  std::vector<LocalActiveResponse> rules;
  rules.push_back(rule("  Block_IP ", 1, 60, std::nullopt, " auth_failed ", " spaced "));
  rules.push_back(rule("block_ip", 1, 60, std::nullopt, "AUTH_FAILED", "upper"));
  rules.push_back(rule("block_ip", 1, 60, std::nullopt, "auth_failed", "  "));
  for (int i = 3; i < 15; ++i)
    rules.push_back(rule("block_ip", 1, 60, std::nullopt, "other", "x" + std::to_string(i)));
  rules.push_back(rule("block_ip", 1, 60, std::nullopt, "auth_failed", "sixteenth"));
  ASSERT_EQ(rules.size(), 16u);

  auto decisions = decide_local_active_responses(state, rules, {from_ip("10.0.0.5")}, kNow);
  ASSERT_EQ(decisions.size(), 1u);
  const ActiveResponseDecision expected{"spaced", "auth_failed", "block_ip", "10.0.0.5", {}};
  EXPECT_EQ(decisions[0], expected);
}

TEST(LocalResponse, DecisionsComeInRuleOrderThenEventOrder) {
  LocalResponseState state;
  const std::vector rules{rule("block_ip", 1, 60, std::nullopt, "auth_failed", "first"),
                          rule("isolate_network", 1, 60, std::nullopt, "auth_failed", "second")};
  auto decisions =
      decide_local_active_responses(state, rules, {from_ip("10.0.0.1"), from_ip("10.0.0.2")}, kNow);
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_EQ(decisions[0].rule_id, "first");
  EXPECT_EQ(decisions[0].target, "10.0.0.1");
  EXPECT_EQ(decisions[1].target, "10.0.0.2");
  EXPECT_EQ(decisions[2].rule_id, "second");
  EXPECT_EQ(decisions[2].target, "host");
  // A second call of the same cycle sees the cooldowns of the first.
  EXPECT_TRUE((decide_local_active_responses(state, rules, {from_ip("10.0.0.1")}, kNow).empty()));
}

TEST(LocalResponse, NothingToDoLeavesTheStateAlone) {
  LocalResponseState state;
  state.cooldowns[{"r1", "10.0.0.5"}] = 1;
  const LocalResponseState before = state;
  EXPECT_TRUE((decide_local_active_responses(state, {}, {from_ip("10.0.0.5")}, kNow).empty()));
  EXPECT_TRUE((decide_local_active_responses(state, {rule("block_ip")}, {}, kNow).empty()));
  EXPECT_EQ(state, before);
}

TEST(LocalResponse, TooManyCountersAreForgottenAtOnceAndExpiredCooldownsGo) {
  LocalResponseState state;
  for (int i = 0; i < 1025; ++i)
    state.counters[{"r1", "10.1.0." + std::to_string(i)}] = {{kNow, 1}};
  state.cooldowns[{"r1", "10.9.9.9"}] = kNow;
  const std::vector rules{rule("block_ip", 2)};
  EXPECT_TRUE((decide_local_active_responses(state, rules, {from_ip("10.1.0.1")}, kNow).empty()));
  EXPECT_EQ(state.counters.size(), 1u);
  EXPECT_TRUE(state.cooldowns.empty());
}

}  // namespace
}  // namespace tarvexo::siem
