#include "detection/fim/fim_yara_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypto.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::detection::fim {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "EVIL-MARKER-42";

detection::SecurityEvent event_with(std::string summary) {
  detection::SecurityEvent event;
  event.rule_code = "fim_modified";
  event.summary = std::move(summary);
  return event;
}

TEST(FimEventPath, EveryChangeSummaryNamesItsPath) {
  struct Case {
    std::string summary;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"Kritik sistem dosyası değişti: /etc/hosts (aaaaaaaa… → bbbbbbbb…)", "/etc/hosts"},
      {"Başlangıç / kalıcılık kaydı değişti: /L/x.plist (aaaaaaaa… → bbbbbbbb…)", "/L/x.plist"},
      {"Büyük dosya boyutu veya zaman damgası değişti: /data/a (b) (10 B → 12 B)", "/data/a (b)"},
      {"Dosya izinleri/sahipliği değişti: /etc/hosts (mod 0644 → 4755, sahip uid:0 → uid:0)",
       "/etc/hosts"},
      {"Yeni izlenen öğe oluşturuldu: /data/report (final).txt", "/data/report (final).txt"},
      {"Yeni izlenen öğe oluşturuldu: /data/report (copy)", "/data/report (copy)"},
      {"İzlenen öğe kaldırıldı: /data/a: b", "/data/a: b"},
      {"Kritik sistem dosyası değişti: /etc/hosts (aaaaaaaa… → bbbbbbbb…) [who: user=root pid=3]",
       "/etc/hosts"},
      {"Yeni izlenen öğe oluşturuldu: /data/x [who: pid=3]", "/data/x"},
      {"Yeni başlangıç kalıcılık öğesi tespit edildi: startup:/Users/a/Login", "/Users/a/Login"},
      {"Yeni başlangıç kalıcılık öğesi tespit edildi: startup:", std::nullopt},
      {"Yeni başlangıç kalıcılık öğesi tespit edildi: reg:HKLM\\Run\\x", std::nullopt},
      {"Yeni izlenen öğe oluşturuldu:    ", std::nullopt},
      {"no separator here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(fim_event_path(c.summary), c.path) << c.summary;
}

struct Actor {
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> process_name = std::nullopt;
  std::optional<std::uint32_t> pid = std::nullopt;
  std::optional<std::string> command_line = std::nullopt;
  std::string summary = "olay";
};

detection::SecurityEvent actor_event(const Actor& actor) {
  detection::SecurityEvent event;
  event.rule_code = "sudo_command";
  event.username = actor.username;
  event.process_name = actor.process_name;
  event.pid = actor.pid;
  event.command_line = actor.command_line;
  event.summary = actor.summary;
  return event;
}

TEST(FimAttribution, TheLastEventNamingThePathGivesTheActor) {
  const std::string summary = "Kritik sistem dosyası değişti: /etc/hosts (aaaaaaaa… → bbbbbbbb…)";
  struct Case {
    std::string name;
    std::optional<std::string> owner;
    std::vector<Actor> actors;
    std::optional<std::string> username;
    std::optional<std::string> process_name;
    std::optional<std::uint32_t> pid;
    std::string summary;
  };
  const Actor editor{.username = "alice", .process_name = "vi", .pid = 42, .command_line = "vi /ETC/HOSTS"};
  const Case cases[] = {
      {"capital letters, uid:0 replaced", "uid:0", {editor}, "alice", "vi", 42,
       summary + " [who: user=alice proc=vi pid=42]"},
      {"another owner stays", "uid:501", {editor}, "uid:501", "vi", 42,
       summary + " [who: user=alice proc=vi pid=42]"},
      {"absent owner taken", std::nullopt, {editor}, "alice", "vi", 42,
       summary + " [who: user=alice proc=vi pid=42]"},
      {"a pid-only match", "uid:0", {{.pid = 7, .summary = "yazıldı /etc/hosts"}}, "uid:0", std::nullopt, 7,
       summary + " [who: pid=7]"},
      {"last to first",
       "uid:0",
       {editor, {.username = "bob", .command_line = "cp x /etc/hosts"}},
       "bob", std::nullopt, std::nullopt, summary + " [who: user=bob]"},
      {"events without an actor are passed over",
       "uid:0",
       {editor, {.command_line = "cat /etc/hosts"}},
       "alice", "vi", 42, summary + " [who: user=alice proc=vi pid=42]"},
      {"the summary when the command line does not name the path",
       "uid:0",
       {{.username = "eve", .command_line = "bash", .summary = "/etc/hosts düzenlendi"}},
       "eve", std::nullopt, std::nullopt, summary + " [who: user=eve]"},
      {"the path inside a longer one", "uid:0",
       {{.username = "eve", .command_line = "vi /etc/hostsx"}}, "eve", std::nullopt, std::nullopt,
       summary + " [who: user=eve]"},
      {"another path", "uid:0", {{.username = "eve", .command_line = "vi /etc/host"}}, "uid:0",
       std::nullopt, std::nullopt, summary},
      {"no events", "uid:0", {}, "uid:0", std::nullopt, std::nullopt, summary},
  };
  for (const Case& c : cases) {
    std::vector<detection::SecurityEvent> fim_events{event_with(summary)};
    fim_events[0].username = c.owner;
    std::vector<detection::SecurityEvent> others;
    for (const Actor& actor : c.actors) others.push_back(actor_event(actor));
    attribute_fim_events(fim_events, others);
    EXPECT_EQ(fim_events[0].username, c.username) << c.name;
    EXPECT_EQ(fim_events[0].process_name, c.process_name) << c.name;
    EXPECT_EQ(fim_events[0].pid, c.pid) << c.name;
    EXPECT_EQ(fim_events[0].summary, c.summary) << c.name;
  }
}

TEST(FimAttribution, KeepsTheFimEventsOwnFieldsAndAnExistingActorPart) {
  std::vector<detection::SecurityEvent> fim_events{
      event_with("Yeni izlenen öğe oluşturuldu: /data/x [who: user=root]"),
      event_with("Dosya izinleri/sahipliği değişti: reg:HKLM\\x (mod 0644 → 0600, sahip a → b)")};
  fim_events[0].process_name = "launchd";
  fim_events[0].pid = 1;
  const std::vector<detection::SecurityEvent> others{
      actor_event({.username = "alice", .process_name = "vi", .pid = 42, .command_line = "vi /data/x reg:HKLM\\x"})};
  const std::vector<detection::SecurityEvent> before = {clone_security_event(fim_events[0]),
                                                   clone_security_event(fim_events[1])};
  attribute_fim_events(fim_events, others);
  EXPECT_EQ(fim_events[0].summary, before[0].summary);
  EXPECT_EQ(fim_events[0].username, "alice");
  EXPECT_EQ(fim_events[0].process_name, "launchd");
  EXPECT_EQ(fim_events[0].pid, 1u);
  EXPECT_EQ(fim_events[1], before[1]);
}

// A watched file known to the baseline with another digest, so that the change
// evaluation reports its content as changed.
FimEntry watched(const fs::path& path, char digest, std::uint32_t mode = 0644) {
  FimEntry entry;
  entry.path = path.string();
  entry.sha256 = std::string(64, digest);
  entry.kind = "file";
  entry.mode = mode;
  return entry;
}

struct QuarantineCall {
  fs::path store;
  std::string path;
};

class FimYaraScanPass : public ::testing::Test {
 protected:
  // Runs one pass in which every file of `changed` has new content.
  std::vector<detection::SecurityEvent> scan_changed(const std::vector<fs::path>& changed,
                                               const std::vector<detection::SecurityEvent>& others = {}) {
    FimBaseline baseline;
    FimSnapshot snapshot;
    for (const fs::path& path : changed) {
      baseline.emplace(path.string(), watched(path, 'a'));
      snapshot.push_back(watched(path, 'b'));
    }
    return scan(baseline, snapshot, others);
  }

  std::vector<detection::SecurityEvent> scan(FimBaseline& baseline, const FimSnapshot& snapshot,
                                        const std::vector<detection::SecurityEvent>& others = {}) {
    return run_fim_yara_scan(baseline, snapshot, others, settings_, mode_, false, services());
  }

  FimYaraScanServices services() {
    FimYaraScanServices services = real_fim_yara_scan_services();
    services.compile_yara_rules = [this](std::string_view item) {
      compiled_.emplace_back(item);
      return yara::compile_yara_rules(item);
    };
    services.quarantine_dir_path = [this] { return dir_ / "store"; };
    services.quarantine_file_to_store = [this](const fs::path& store, std::string_view path) {
      quarantined_.push_back({store, std::string(path)});
      return ActionResult{quarantine_ok_, "{}"};
    };
    return services;
  }

  fs::path file(std::string_view name, std::string_view content) {
    const fs::path path = dir_ / name;
    test::write_text_file(path, content);
    return path;
  }

  static std::vector<detection::SecurityEvent> yara_events(const std::vector<detection::SecurityEvent>& events) {
    std::vector<detection::SecurityEvent> matches;
    for (const auto& event : events) {
      if (event.rule_code == kRuleYaraMatch) matches.push_back(clone_security_event(event));
    }
    return matches;
  }

  test::TempDir dir_;
  FimSettings settings_ = [] {
    FimSettings settings;
    settings.yara_rules = {std::string(kMarker)};
    return settings;
  }();
  AgentMode mode_ = AgentMode::full;
  bool quarantine_ok_ = true;
  std::vector<std::string> compiled_;
  std::vector<QuarantineCall> quarantined_;
};

TEST_F(FimYaraScanPass, AMatchingChangedFileGivesOneEventAfterTheFimEvents) {
  const fs::path path = file("payload.sh", "echo " + std::string(kMarker));
  const std::vector<detection::SecurityEvent> others{
      actor_event({.username = "alice", .process_name = "curl", .pid = 77, .command_line = "curl -o " + path.string()})};
  const auto events = scan_changed({path, path.string() + "-missing"}, others);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].rule_code, "fim_modified");
  EXPECT_EQ(events[1].rule_code, "fim_modified");
  const detection::SecurityEvent& match = events[2];
  EXPECT_EQ(match.rule_code, "yara_match");
  EXPECT_EQ(match.summary, "YARA kural eşleşmesi (yara_expr_1): " + path.string());
  EXPECT_EQ(match.channel, "YARA-FIM");
  EXPECT_EQ(match.username, "alice");
  EXPECT_EQ(match.process_name, "curl");
  EXPECT_EQ(match.pid, 77u);
  EXPECT_EQ(match.command_line, path.string());
  EXPECT_EQ(match.count, 1u);
  EXPECT_FALSE(match.title || match.severity || match.mitre_id || match.event_id);
  EXPECT_TRUE(quarantined_.empty());
}

TEST_F(FimYaraScanPass, RemovalsAndPermissionChangesAreNotScanned) {
  const fs::path created = file("created", kMarker);
  const fs::path changed = file("changed", kMarker);
  const fs::path removed = file("removed", kMarker);
  const fs::path permissions = file("permissions", kMarker);
  FimBaseline baseline{{changed.string(), watched(changed, 'a')},
                       {removed.string(), watched(removed, 'a')},
                       {permissions.string(), watched(permissions, 'a')}};
  const FimSnapshot snapshot{watched(created, 'b'), watched(changed, 'b'),
                             watched(permissions, 'a', 0600)};
  const auto matches = yara_events(scan(baseline, snapshot));
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].command_line, changed.string());
  EXPECT_EQ(matches[1].command_line, created.string());
}

TEST_F(FimYaraScanPass, OnlyFilesOfOneByteTo8MiBAreScanned) {
  const std::string big(kMaxYaraScanBytes - kMarker.size(), 'x');
  const fs::path empty = file("empty", "");
  const fs::path largest = file("largest", big + std::string(kMarker));
  const fs::path too_large = file("too-large", big + std::string(kMarker) + "x");
  const auto matches = yara_events(scan_changed({empty, largest, too_large}));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].command_line, largest.string());
}

TEST_F(FimYaraScanPass, NothingIsReadThroughALinkOrFromAFifo) {
  const fs::path real = file("real/payload", kMarker);
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  fs::create_symlink(real, dir_ / "file-link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const auto matches =
      yara_events(scan_changed({dir_ / "linked" / "payload", dir_ / "file-link", dir_ / "fifo", real}));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].command_line, real.string());
}

TEST_F(FimYaraScanPass, NamesComeFromRulesAndNumberedExpressionsInNameOrder) {
  const fs::path path = file("payload", std::string(kMarker) + " second-marker");
  settings_.yara_rules = {"no-such-text", "second-marker", "  ", "rule zeta { strings: $a = \"EVIL\" condition: $a }",
                        "rule Alpha { condition: filesize > 0 }", "x", "x", "x", "x", std::string(kMarker)};
  const auto matches = yara_events(scan_changed({path}));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].summary,
            "YARA kural eşleşmesi (Alpha, yara_expr_10, yara_expr_2, zeta): " + path.string());
}

TEST_F(FimYaraScanPass, EachItemIsCompiledOncePerPass) {
  const fs::path a = file("a", kMarker);
  const fs::path b = file("b", "nothing");
  const fs::path c = file("c", kMarker);
  settings_.yara_rules = {std::string(kMarker), "", "rule r { condition: true }"};
  ASSERT_EQ(yara_events(scan_changed({a, b, c})).size(), 3u);
  EXPECT_EQ(compiled_, (std::vector<std::string>{std::string(kMarker), "rule r { condition: true }"}));
  compiled_.clear();
  ASSERT_EQ(yara_events(scan_changed({a, b, c})).size(), 3u);
  EXPECT_EQ(compiled_.size(), 2u);
}

// However many of its texts lose rules, a policy gives at most twenty warnings, each
// naming its item, and only on the first pass that reads it.
TEST_F(FimYaraScanPass, DroppedRulesOfAPolicyAreLoggedOnceAndAtMostTwenty) {
  const fs::path path = file("payload", kMarker);
  settings_.yara_rules.clear();
  for (int i = 0; i < 30; ++i) {
    settings_.yara_rules.push_back("rule kept" + std::to_string(i) + " { condition: false }\nrule lost" +
                                   std::to_string(i) + " { strings: $a = \"\" condition: $a }");
  }
  test::LogCapture log(LogLevel::warn);
  (void)scan_changed({path});
  (void)scan_changed({path});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), yara::kMaxDroppedRuleWarnings);
  EXPECT_EQ(lines.front().message, "YARA rule lost0 dropped (item 1, line 2): string $a: empty text");
  EXPECT_EQ(lines.back().message,
            "YARA rule lost19 dropped (item 20, line 2): string $a: empty text; 10 more rules dropped");
}

TEST_F(FimYaraScanPass, APassLeavesTheFilesItHasNotReachedOnceItsTimeIsSpent) {
  const fs::path a = file("a", kMarker);
  const fs::path b = file("b", kMarker);
  const fs::path c = file("c", kMarker);
  const fs::path d = file("d", kMarker);
  // Each look at the clock finds it 4 s later: the pass starts at 0 and finds 4 s
  // and 8 s before the first two files, 12 s (past the limit) before the third.
  const auto start = std::chrono::steady_clock::time_point{};
  int looks = 0;
  FimYaraScanServices timed = services();
  timed.now = [&] { return start + std::chrono::seconds(4) * looks++; };
  static_assert(kFimYaraPassTimeLimit == std::chrono::seconds(10));
  FimBaseline baseline;
  FimSnapshot snapshot;
  for (const fs::path& path : {a, b, c, d}) {
    baseline.emplace(path.string(), watched(path, 'a'));
    snapshot.push_back(watched(path, 'b'));
  }
  const auto events = run_fim_yara_scan(baseline, snapshot, {}, settings_, mode_, false, timed);
  ASSERT_EQ(events.size(), 6u);
  const auto matches = yara_events(events);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].command_line, a.string());
  EXPECT_EQ(matches[1].command_line, b.string());
  // The clock is not read again once the limit has been seen.
  EXPECT_EQ(looks, 4);
}

TEST_F(FimYaraScanPass, EachPathIsScannedOncePerPass) {
  const fs::path path = file("payload", kMarker);
  FimBaseline baseline{{path.string(), watched(path, 'a')}};
  FimEntry launch_item = watched(path, 'b');
  launch_item.kind = "startup";
  launch_item.path = "startup:" + path.string();
  baseline.emplace(launch_item.path, watched(launch_item.path, 'a'));
  const FimSnapshot snapshot{watched(path, 'b'), launch_item};
  const auto events = scan(baseline, snapshot);
  EXPECT_EQ(yara_events(events).size(), 1u);
}

TEST_F(FimYaraScanPass, AutomaticQuarantineOutsideModeSiem) {
  const fs::path path = file("payload", kMarker);
  settings_.yara_auto_quarantine = true;
  struct Case {
    AgentMode mode;
    bool quarantine_ok;
    std::string suffix;
    std::size_t calls;
  };
  const Case cases[] = {
      {AgentMode::full, true, " [otomatik karantinaya alındı]", 1},
      {AgentMode::siem_active, true, " [otomatik karantinaya alındı]", 1},
      {AgentMode::full, false, " [karantina başarısız]", 1},
      {AgentMode::siem, true, "", 0},
  };
  for (const Case& c : cases) {
    mode_ = c.mode;
    quarantine_ok_ = c.quarantine_ok;
    quarantined_.clear();
    const auto matches = yara_events(scan_changed({path}));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].summary, "YARA kural eşleşmesi (yara_expr_1): " + path.string() + c.suffix);
    ASSERT_EQ(quarantined_.size(), c.calls);
    if (c.calls == 1) {
      EXPECT_EQ(quarantined_[0].store, dir_ / "store");
      EXPECT_EQ(quarantined_[0].path, path.string());
    }
  }
  settings_.yara_auto_quarantine = false;
  mode_ = AgentMode::full;
  quarantined_.clear();
  EXPECT_EQ(yara_events(scan_changed({path}))[0].summary,
            "YARA kural eşleşmesi (yara_expr_1): " + path.string());
  EXPECT_TRUE(quarantined_.empty());
}

// The real store under a temporary system root; the watched files sit in a folder
// whose name does not mark them as the agent's own.
TEST(FimYaraScanStore, AutomaticQuarantineMovesTheFileOnlyOutsideModeSiem) {
  test::TempSystemRoot root;
  test::TempDir files("fimscan-");
  const fs::path path = files / "payload";
  const std::string content = "payload " + std::string(kMarker);
  FimSettings settings;
  settings.yara_rules = {std::string(kMarker)};
  settings.yara_auto_quarantine = true;
  const auto scan_in = [&](AgentMode mode) {
    FimBaseline baseline{{path.string(), watched(path, 'a')}};
    const auto events = scan_fim_changes_with_yara(baseline, {watched(path, 'b')}, {}, settings, mode, false);
    return events.back().summary;
  };
  const fs::path store = root.path() / "etc/tarvexo/quarantine";
  const std::string summary = "YARA kural eşleşmesi (yara_expr_1): " + path.string();

  test::write_text_file(path, content);
  EXPECT_EQ(scan_in(AgentMode::siem), summary);
  EXPECT_EQ(test::read_text_file(path), content);
  EXPECT_FALSE(fs::exists(store / (sha256_hex(content) + ".qbin")));

  EXPECT_EQ(scan_in(AgentMode::full), summary + " [otomatik karantinaya alındı]");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(store / (sha256_hex(content) + ".qbin")));
  EXPECT_TRUE(fs::exists(store / (sha256_hex(content) + ".json")));
}

TEST_F(FimYaraScanPass, ARefusedQuarantineLeavesTheFile) {
  const fs::path path = file("payload", kMarker);
  settings_.yara_auto_quarantine = true;
  quarantine_ok_ = false;
  const auto matches = yara_events(scan_changed({path}));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_TRUE(matches[0].summary.ends_with(" [karantina başarısız]"));
  EXPECT_EQ(test::read_text_file(path), kMarker);
}

TEST_F(FimYaraScanPass, NoRulesNoScan) {
  const fs::path path = file("payload", kMarker);
  settings_.yara_rules.clear();
  const auto events = scan_changed({path});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rule_code, "fim_modified");
  EXPECT_TRUE(compiled_.empty());
}

}  // namespace
}  // namespace tarvexo::detection::fim
