#include "siem/unified_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text.hpp"
#include "siem/collector_command.hpp"
#include "support/fake_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;

// What `log show --style syslog` prints before its lines.
constexpr std::string_view kPreamble =
    "Filtering the log data using \"process == \\\"sshd\\\" OR process == \\\"sudo\\\"\"\n"
    "Skipping info and debug messages, pass --info and/or --debug to include.\n"
    "Timestamp                       (process)[PID]\n";

std::string unified_line(std::string_view process, std::string_view message, int second = 1) {
  const std::string ss = (second < 10 ? "0" : "") + std::to_string(second);
  return "2026-12-16 13:01:" + ss + ".482913+0000  mac-17 " + std::string(process) + "[" + std::to_string(400 + second) +
         "]: " + std::string(message);
}

// A fake `log` that records its arguments (one a line) and prints the fixture.
class FakeUnifiedLog {
 public:
  FakeUnifiedLog() {
    fakes_.add("log", "printf '%s\\n' \"$@\" > '" + (dir_ / "args").string() + "'\ncat '" +
                           (dir_ / "fixture").string() + "'");
  }
  void prints(std::string_view text) { test::write_text_file(dir_ / "fixture", text); }
  std::string arguments() const { return test::read_text_file(dir_ / "args"); }

 private:
  test::TempDir dir_;
  test::FakeCommandDir fakes_;
};

std::vector<std::string> rule_codes(const std::vector<detection::SecurityEvent>& events) {
  std::vector<std::string> codes;
  for (const auto& e : events) codes.push_back(e.rule_code);
  return codes;
}

TEST(UnifiedLog, ClassificationRulesFirstMatchWins) {
  struct Case {
    std::string line;
    std::optional<std::string> rule_code;
    std::optional<std::string> source_ip;
    std::optional<std::string> username;
    bool has_command_line;
  };
  const Case cases[] = {
      {unified_line("sshd", "Failed password for admin from 203.0.113.7 port 52144 ssh2"), "auth_failed", "203.0.113.7",
       std::nullopt, false},
      {unified_line("sshd", "Failed password for admin from - port 22"), "auth_failed", std::nullopt, std::nullopt, false},
      {unified_line("authorizationhost", "Authentication error for user bob"), "auth_failed", std::nullopt, std::nullopt,
       false},
      // Rule a before rule b.
      {unified_line("sshd", "Accepted publickey for root; Failed password earlier"), "auth_failed", std::nullopt,
       std::nullopt, false},
      {unified_line("sshd", "Accepted publickey for root from 198.51.100.4 port 2200"), "rdp_remote_login", std::nullopt,
       "root", false},
      {unified_line("screensharingd", "Authentication: SUCCEEDED :: accepted :: User Name: root"), "rdp_remote_login",
       std::nullopt, "root", false},
      {unified_line("sudo", "sudo:   alice : 3 incorrect password attempts ; TTY=ttys001"), "auth_failed", std::nullopt,
       std::nullopt, false},
      {unified_line("dscl", "dscl . -append /Groups/admin GroupMembership eve"), "admin_group_added", std::nullopt,
       std::nullopt, true},
      {unified_line("dscl", "dscl . -create /Users/eve UserShell /bin/zsh"), "user_created", std::nullopt, std::nullopt,
       true},
      {unified_line("dscl", "dscl . -read /Users/eve"), std::nullopt, std::nullopt, std::nullopt, false},
      {unified_line("tccd", "Prompting policy for service KTCCSERVICESYSTEMPOLICYALLFILES"), "suspicious_process",
       std::nullopt, std::nullopt, true},
      {unified_line("tccd", "AUTHREQ_RESULT: access denied"), "suspicious_process", std::nullopt, std::nullopt, true},
      {unified_line("loginwindow", "user logged in"), std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = classify_unified_log_line(c.line);
    ASSERT_EQ(event.has_value(), c.rule_code.has_value());
    if (!event) continue;
    EXPECT_EQ(event->rule_code, *c.rule_code);
    EXPECT_EQ(event->channel, "macOSLog");
    EXPECT_EQ(event->count, 1u);
    EXPECT_EQ(event->source_ip, c.source_ip);
    EXPECT_EQ(event->username, c.username);
    EXPECT_EQ(event->command_line, c.has_command_line ? std::optional(c.line) : std::nullopt);
    EXPECT_EQ(event->event_id, std::nullopt);
    EXPECT_EQ(event->pid, std::nullopt);
  }
  EXPECT_EQ(classify_unified_log_line(cases[7].line)->summary,
            "macOS yerel hesap/grup değişikliği (dscl): " + cases[7].line);
}

TEST(UnifiedLog, APlantedFromInTheUserNameGivesNoAddress) {
  // sshd writes the user name it was offered as it came.
  auto event = classify_unified_log_line(
      unified_line("sshd", "Failed password for invalid user x from 198.51.100.1 from 203.0.113.9 port 4022 ssh2"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->source_ip, "203.0.113.9");
}

TEST(UnifiedLog, SummaryIsCutAt400CharactersOfMultibyteText) {
  const std::string line = unified_line("tccd", "kTCC " + std::string(600, 'x') + "ğüşİ" + std::string(300, 'y'));
  // "ç" is two bytes: a byte cut would split one.
  const std::string turkish = unified_line("tccd", "kTCC " + [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "ç";
    return s;
  }());
  for (const auto& l : {line, turkish}) {
    auto event = classify_unified_log_line(l);
    ASSERT_TRUE(event);
    EXPECT_EQ(count_scalars(event->summary), 400u);
    EXPECT_TRUE(is_valid_utf8(event->summary));
    EXPECT_EQ(count_scalars(*event->command_line), 300u);
  }
}

TEST(UnifiedLog, NewLinesFollowTheLastCopyOfTheCursor) {
  const std::vector<std::string> lines = {"a", "b", "a", "c"};
  using Lines = std::vector<std::string>;
  EXPECT_EQ(new_unified_log_lines(lines, std::nullopt), lines);
  EXPECT_EQ(new_unified_log_lines(lines, "a"), Lines{"c"}) << "after the last occurrence";
  EXPECT_EQ(new_unified_log_lines(lines, "c"), Lines{});
  EXPECT_EQ(new_unified_log_lines(lines, "gone"), lines) << "a cursor that left the window";

  EXPECT_EQ(unified_log_lines(" x \r\n\n\t\ny\r\nlast"), (Lines{"x", "y", "last"}));
}

TEST(UnifiedLog, QueryArgumentsAndTheCursorAcrossPasses) {
  FakeUnifiedLog log;
  const std::string fail1 = unified_line("sshd", "Failed password for bob from 203.0.113.7 port 1 ssh2", 1);
  const std::string fail2 = unified_line("sshd", "Failed password for bob from 203.0.113.7 port 2 ssh2", 2);
  const std::string dscl = unified_line("dscl", "dscl . -create /Users/eve", 3);
  log.prints(std::string(kPreamble) + fail1 + "\n" + fail2 + "\n" + dscl + "\n");

  const SiemSettings settings;
  UnifiedLogStep first = collect_unified_log_events(settings, std::nullopt);
  EXPECT_EQ(log.arguments(), "show\n--style\nsyslog\n--last\n3m\n--predicate\n" + std::string(kUnifiedLogPredicate) + "\n");
  EXPECT_EQ(kUnifiedLogPredicate.size(), 277u);
  ASSERT_EQ(rule_codes(first.events), (std::vector<std::string>{"auth_failed", "user_created"}));
  EXPECT_EQ(first.events[0].count, 2u) << "the two failures of one origin are folded";
  EXPECT_EQ(first.events[0].summary, "2 başarısız oturum açma denemesi: 203.0.113.7");
  EXPECT_EQ(first.journal_cursor, dscl);

  UnifiedLogStep again = collect_unified_log_events(settings, first.journal_cursor);
  EXPECT_TRUE(again.events.empty()) << "the same window holds nothing new";
  EXPECT_EQ(again.journal_cursor, dscl);

  const std::string sudo = unified_line("sudo", "sudo: carol : 1 incorrect password attempt", 4);
  log.prints(fail2 + "\n" + dscl + "\n" + sudo + "\n");
  UnifiedLogStep later = collect_unified_log_events(settings, again.journal_cursor);
  ASSERT_EQ(rule_codes(later.events), (std::vector<std::string>{"auth_failed"}));
  EXPECT_EQ(later.events[0].summary, "macOS sudo parola hatası: " + sudo);
  EXPECT_EQ(later.journal_cursor, sudo);

  log.prints(" \n\n");
  EXPECT_EQ(collect_unified_log_events(settings, sudo).journal_cursor, sudo) << "blank output keeps the cursor";
}

TEST(UnifiedLog, NoLogCommandMeansNoEventsAndTheCursorKept) {
  test::TempDir empty;
  test::ScopedEnv env;
  env.set("PATH", empty.path().string());
  UnifiedLogStep step = collect_unified_log_events(SiemSettings{}, "kept");
  EXPECT_TRUE(step.events.empty());
  EXPECT_EQ(step.journal_cursor, "kept");
}

TEST(UnifiedLog, OutputCutAtTheReadLimitLosesItsPartialLastLine) {
  FakeUnifiedLog log;
  const std::string filler = unified_line("launchd", "service started " + std::string(100, 'z')) + "\n";
  const std::string complete = unified_line("sshd", "Failed password for ann from 192.0.2.5 port 9 ssh2", 59);
  std::string fixture;
  while (fixture.size() + filler.size() + complete.size() + 1 <= kMaxCollectorOutputBytes - 5) fixture += filler;
  fixture += complete + "\n";
  // Starts before the limit and ends after it.
  fixture += unified_line("sshd", "Failed password for bob from 203.0.113.7 port 1 ssh2 " + std::string(300, 'p')) + "\n";
  ASSERT_GT(fixture.size(), kMaxCollectorOutputBytes);
  log.prints(fixture);

  UnifiedLogStep first = collect_unified_log_events(SiemSettings{}, std::nullopt);
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0].source_ip, "192.0.2.5");
  EXPECT_EQ(first.journal_cursor, complete) << "a partial line is no cursor";
  EXPECT_TRUE(collect_unified_log_events(SiemSettings{}, first.journal_cursor).events.empty())
      << "the next pass over the same output reports nothing again";
}

}  // namespace
}  // namespace tarvexo::siem
