// The policy's Sigma rules in the unified-log step: the process-wide rule cache and
// the matches a pass over a fake `log` gives.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.hpp"
#include "siem/sigma/sigma_rules.hpp"
#include "siem/unified_log.hpp"
#include "support/fake_commands.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {

json::Value parsed_rule(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

json::Value mac_rule(std::string_view title, std::string_view keyword) {
  return parsed_rule(std::string(R"({"title":")") + std::string(title) +
                R"(","logsource":{"product":"macos"},"detection":{"k":[")" + std::string(keyword) +
                R"("],"condition":"k"}})");
}

const json::Value kFailing = parsed_rule(R"({"detection":{"condition":"s | count() > 3","s":{}}})");

SiemSettings settings_with(std::string version, std::vector<json::Value> rules) {
  SiemSettings settings;
  settings.policy_version = std::move(version);
  settings.sigma_rules = std::move(rules);
  return settings;
}

// The fixture rules in the public form (tests/data/sigma), in file order.
std::vector<json::Value> fixture_rules() {
  auto entries = json::parse(
      test::read_text_file(std::filesystem::path(TARVEXO_TEST_DATA_DIR) / "data/sigma/rules.json"));
  EXPECT_TRUE(entries);
  std::vector<json::Value> rules;
  if (entries) {
    for (const auto& entry : *entries) rules.push_back(entry["rule"]);
  }
  return rules;
}

std::string log_line(std::string_view process, std::string_view message) {
  return "2026-12-16 13:01:07.482913+0000  mac-17 " + std::string(process) + "[411]: " + std::string(message);
}

// A fake `log` printing the lines given.
class FakeLog {
 public:
  FakeLog() { fakes_.add("log", "cat '" + (dir_.path() / "fixture").string() + "'"); }
  void prints(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    test::write_text_file(dir_.path() / "fixture", text);
  }

 private:
  test::TempDir dir_;
  test::FakeCommandDir fakes_;
};

std::vector<std::string> titles(const std::vector<detection::SecurityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.rule_code + "/" + e.title.value_or(""));
  return out;
}

TEST(SigmaRuleCache, KeysOfVersionedAndAnonymousPolicies) {
  const std::vector<json::Value> rules{parsed_rule(R"({"title":"b","detection":{"s":{},"condition":"s"}})"), 1};
  EXPECT_EQ(sigma::sigma_cache_key("7", rules), "7:2");
  EXPECT_EQ(sigma::sigma_cache_key(" v1 ", rules), " v1 :2");
  EXPECT_EQ(sigma::sigma_cache_key(" \t", rules), "anon:2:1948e552f36a6361");
}

TEST(SigmaRuleCache, CompiledOncePerKeyAndSharedUntilItChanges) {
  test::LogCapture log;
  const auto first = sigma::compiled_sigma_rules("cache-a", {mac_rule("one", "x")});
  ASSERT_EQ(first->rules.size(), 1u);
  EXPECT_EQ(first->rules.front().title, "one");
  // Same version and count: the list of the first, whatever the rules say now.
  EXPECT_EQ(sigma::compiled_sigma_rules("cache-a", {mac_rule("two", "x")}), first);
  // An empty rule list neither reads nor changes the cache.
  EXPECT_TRUE(sigma::compiled_sigma_rules("cache-a", {})->rules.empty());
  EXPECT_EQ(sigma::compiled_sigma_rules("cache-a", {mac_rule("two", "x")}), first);

  const auto anon = sigma::compiled_sigma_rules("", {mac_rule("one", "x")});
  EXPECT_NE(anon, first);
  EXPECT_EQ(sigma::compiled_sigma_rules("", {mac_rule("one", "x")}), anon);
  const auto changed = sigma::compiled_sigma_rules("", {mac_rule("three", "x")});
  EXPECT_NE(changed, anon);
  EXPECT_EQ(changed->rules.front().title, "three");
  EXPECT_EQ(first->rules.front().title, "one") << "a list still held stays valid after the cache moves on";

  // All rules failing: an empty list, cached, each failure warned once.
  const std::vector<json::Value> failing{kFailing, kFailing};
  const auto none = sigma::compiled_sigma_rules("cache-b", failing);
  EXPECT_TRUE(none->rules.empty());
  EXPECT_EQ(sigma::compiled_sigma_rules("cache-b", failing), none);
  EXPECT_EQ(log.count(LogLevel::warn, "sigma rule skipped: aggregation condition"), 2u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.target, "tarvexo_core::siem");
}

TEST(SigmaRuleCache, OnlyTheFirstTwoHundredRulesAreCompiled) {
  test::LogCapture log;
  std::vector<json::Value> rules;
  for (int i = 0; i < 203; ++i) {
    const bool fails = i == 5 || i == 50 || i == 150 || i >= 200;
    rules.push_back(fails ? kFailing : mac_rule("r" + std::to_string(i), "x"));
  }
  const auto compiled = sigma::compiled_sigma_rules("cache-200", rules);
  ASSERT_EQ(compiled->rules.size(), 197u);
  EXPECT_EQ(compiled->rules[5].title, "r6");
  EXPECT_EQ(compiled->rules.back().title, "r199");
  EXPECT_EQ(log.count(LogLevel::warn, "sigma rule skipped: "), 3u);
}

TEST(SigmaLogPass, MacosAndGenericRulesFireOthersNever) {
  FakeLog fake;
  fake.prints({
      log_line("osascript", "osascript -e 'the clipboard as text'"),
      log_line("sshd", "Accepted publickey for root from 198.51.100.4 port 2200"),
      log_line("launchd", "powershell.exe /enc SQBFAFgA from C:\\Windows\\System32\\whoami.exe"),
      log_line("launchd", "launchctl load -w /tmp/.hidden/com.update.plist"),
      log_line("su", "mimikatz sekurlsa::logonpasswords"),
  });
  test::LogCapture log;
  const auto settings = settings_with("pass-fixtures", fixture_rules());
  const UnifiedLogStep step = collect_unified_log_events(settings, std::nullopt);
  EXPECT_EQ(titles(step.events), (std::vector<std::string>{
                                     "rdp_remote_login/",
                                     "sigma_match/Clipboard Read Through Osascript",
                                     "sigma_match/Launch Agent Loaded From A Temporary Directory",
                                     "sigma_match/Credential Dumper Named In A Log Line",
                                 }));
  const detection::SecurityEvent& clip = step.events[1];
  EXPECT_EQ(clip.channel, "macOSLog");
  EXPECT_EQ(clip.event_id, std::nullopt);
  EXPECT_EQ(clip.severity, "medium");
  EXPECT_EQ(clip.mitre_id, "T1115");
  EXPECT_EQ(clip.command_line, log_line("osascript", "osascript -e 'the clipboard as text'"));
  EXPECT_EQ(step.events[3].severity, "critical");
  const std::size_t warnings = log.count(LogLevel::warn, "sigma rule skipped: ");
  EXPECT_EQ(warnings, 8u) << "one for each fixture rule that does not compile";

  // The next pass reuses the compiled list: nothing is compiled or warned again.
  fake.prints({log_line("su", "mimikatz again")});
  const UnifiedLogStep again = collect_unified_log_events(settings, std::nullopt);
  EXPECT_EQ(titles(again.events), (std::vector<std::string>{"sigma_match/Credential Dumper Named In A Log Line"}));
  EXPECT_EQ(log.count(LogLevel::warn, "sigma rule skipped: "), warnings);
}

TEST(SigmaLogPass, FourMatchesOnALineGiveThree) {
  FakeLog fake;
  fake.prints({log_line("su", "quadruple match"), log_line("su", "nothing here")});
  const auto settings = settings_with("pass-four", {mac_rule("a", "quadruple"), mac_rule("b", "quadruple"),
                                                    mac_rule("c", "quadruple"), mac_rule("d", "quadruple")});
  const UnifiedLogStep step = collect_unified_log_events(settings, std::nullopt);
  EXPECT_EQ(titles(step.events),
            (std::vector<std::string>{"sigma_match/a", "sigma_match/b", "sigma_match/c"}));
}

TEST(SigmaLogPass, AllRulesFailingLeavesTheClassifiedEvents) {
  FakeLog fake;
  fake.prints({log_line("sshd", "Failed password for bob from 203.0.113.7 port 1 ssh2")});
  const UnifiedLogStep step =
      collect_unified_log_events(settings_with("pass-all-fail", {kFailing, kFailing}), std::nullopt);
  EXPECT_EQ(titles(step.events), (std::vector<std::string>{"auth_failed/"}));
}

// A clock that moves on by `step` at every look.
SigmaClock stepping_clock(std::chrono::milliseconds step) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now, step] { return std::exchange(*now, *now + step); };
}

std::vector<std::string> numbered_lines(std::size_t count, std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back(log_line("su", std::string(text) + std::to_string(i)));
  return lines;
}

TEST(SigmaLogPass, MatchingStopsAtItsTimeLimitAndTheLinesLeftWait) {
  test::LogCapture log;
  const auto rules = sigma::compiled_sigma_rules("pass-limit", {mac_rule("hit", "needle")});
  std::vector<std::string> lines = numbered_lines(10, "needle ");
  // One second a line: the limit lets the first lines through and no more.
  const auto seconds_per_line = stepping_clock(std::chrono::seconds(1));
  const SigmaLineMatches first = match_sigma_on_log_lines(rules, lines, seconds_per_line);
  const std::size_t reached = static_cast<std::size_t>(kSigmaPassTimeLimit / std::chrono::seconds(1)) - 1;
  ASSERT_EQ(first.events.size(), reached);
  EXPECT_EQ(first.events.back().command_line, lines[reached - 1]);
  EXPECT_EQ(first.pending, std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(reached), lines.end()));
  EXPECT_EQ(log.count(LogLevel::warn, "sigma matching reached its time limit: " + std::to_string(10 - reached) +
                                          " lines wait for the next pass"),
            1u);
  EXPECT_EQ(log.count(LogLevel::warn, "left unmatched"), 0u);

  // With time enough every line is matched and nothing waits or is warned of.
  const SigmaLineMatches all = match_sigma_on_log_lines(rules, lines, stepping_clock(std::chrono::milliseconds(0)));
  EXPECT_EQ(all.events.size(), 10u);
  EXPECT_TRUE(all.pending.empty());
  EXPECT_EQ(log.count(LogLevel::warn, "sigma matching"), 1u);
}

TEST(SigmaLogPass, OnlyLinesBeyondWhatMayWaitAreLeftUnmatched) {
  const auto rules = sigma::compiled_sigma_rules("pass-limit", {mac_rule("hit", "needle")});
  const auto out_of_time = stepping_clock(kSigmaPassTimeLimit);
  struct Case {
    std::vector<std::string> lines;
    std::size_t waiting;
  };
  const std::string long_line(200 * 1024, 'x');
  const Case cases[] = {
      {numbered_lines(kMaxSigmaPendingLines + 5, "l"), kMaxSigmaPendingLines},
      {std::vector<std::string>(15, long_line), kMaxSigmaPendingBytes / long_line.size()},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    const SigmaLineMatches matches = match_sigma_on_log_lines(rules, c.lines, out_of_time);
    EXPECT_TRUE(matches.events.empty());
    ASSERT_EQ(matches.pending.size(), c.waiting);
    EXPECT_EQ(matches.pending.front(), c.lines.front()) << "the oldest lines wait";
    EXPECT_EQ(log.count(LogLevel::warn, std::to_string(c.waiting) + " lines wait for the next pass, " +
                                            std::to_string(c.lines.size() - c.waiting) + " lines left unmatched"),
              1u);
  }
}

TEST(SigmaLogPass, LinesLeftByTheLastPassAreMatchedBeforeTheNewOnes) {
  FakeLog fake;
  fake.prints({log_line("sshd", "Failed password for bob from 203.0.113.7 port 1 ssh2"), log_line("su", "needle new")});
  const auto settings = settings_with("pass-pending", {mac_rule("hit", "needle")});
  const UnifiedLogStep step =
      collect_unified_log_events(settings, std::nullopt, {log_line("su", "needle old")});
  ASSERT_EQ(titles(step.events), (std::vector<std::string>{"auth_failed/", "sigma_match/hit", "sigma_match/hit"}));
  EXPECT_EQ(step.events[1].command_line, log_line("su", "needle old"));
  EXPECT_EQ(step.events[2].command_line, log_line("su", "needle new"));
  EXPECT_TRUE(step.sigma_pending.empty());

  // Without new lines (the cursor is the last line) the waiting ones are still matched.
  const UnifiedLogStep quiet = collect_unified_log_events(settings, log_line("su", "needle new"),
                                                          {log_line("su", "needle waiting")});
  EXPECT_EQ(titles(quiet.events), (std::vector<std::string>{"sigma_match/hit"}));
}

}  // namespace
}  // namespace tarvexo::siem
