// The policy's Sigma rules in the unified-log step: the process-wide rule cache and
// the matches a pass over a fake `log` gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "siem/sigma/sigma_rules.hpp"
#include "siem/unified_log.hpp"
#include "support/fake_commands.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

json::Value mac_rule(std::string_view title, std::string_view keyword) {
  return parsed(std::string(R"({"title":")") + std::string(title) +
                R"(","logsource":{"product":"macos"},"detection":{"k":[")" + std::string(keyword) +
                R"("],"condition":"k"}})");
}

const json::Value kFailing = parsed(R"({"detection":{"condition":"s | count() > 3","s":{}}})");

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
  const std::vector<json::Value> rules{parsed(R"({"title":"b","detection":{"s":{},"condition":"s"}})"), 1};
  EXPECT_EQ(sigma::sigma_cache_key("7", rules), "7:2");
  EXPECT_EQ(sigma::sigma_cache_key(" v1 ", rules), " v1 :2");
  EXPECT_EQ(sigma::sigma_cache_key(" \t", rules), "anon:2:1948e552f36a6361");
}

TEST(SigmaRuleCache, CompiledOncePerKeyAndSharedUntilItChanges) {
  test::LogCapture log;
  const auto first = sigma::compiled_sigma_rules("cache-a", {mac_rule("one", "x")});
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().title, "one");
  // Same version and count: the list of the first, whatever the rules say now.
  EXPECT_EQ(sigma::compiled_sigma_rules("cache-a", {mac_rule("two", "x")}), first);
  // An empty rule list neither reads nor changes the cache.
  EXPECT_TRUE(sigma::compiled_sigma_rules("cache-a", {})->empty());
  EXPECT_EQ(sigma::compiled_sigma_rules("cache-a", {mac_rule("two", "x")}), first);

  const auto anon = sigma::compiled_sigma_rules("", {mac_rule("one", "x")});
  EXPECT_NE(anon, first);
  EXPECT_EQ(sigma::compiled_sigma_rules("", {mac_rule("one", "x")}), anon);
  const auto changed = sigma::compiled_sigma_rules("", {mac_rule("three", "x")});
  EXPECT_NE(changed, anon);
  EXPECT_EQ(changed->front().title, "three");
  EXPECT_EQ(first->front().title, "one") << "a list still held stays valid after the cache moves on";

  // All rules failing: an empty list, cached, each failure warned once.
  const std::vector<json::Value> failing{kFailing, kFailing};
  const auto none = sigma::compiled_sigma_rules("cache-b", failing);
  EXPECT_TRUE(none->empty());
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
  ASSERT_EQ(compiled->size(), 197u);
  EXPECT_EQ((*compiled)[5].title, "r6");
  EXPECT_EQ(compiled->back().title, "r199");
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

}  // namespace
}  // namespace tarvexo::siem
