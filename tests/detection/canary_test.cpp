#include "detection/canary.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "host/machine_settings.hpp"
#include "platform/system_root.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::detection {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

class Canary : public ::testing::Test {
 protected:
  fs::path sys(std::string_view absolute) const { return platform::system_path(absolute); }
  test::TempSystemRoot root_;
};

TEST_F(Canary, BuiltInDirectoriesAndHomeGuards) {
  fs::create_directories(sys("/var/tmp"));
  for (const char* home : {"zoe", "Shared", ".hidden", "amy", "SHARED"}) {
    fs::create_directories(sys("/Users") / home);
  }
  test::write_text_file(sys("/Users/notes.txt"), "not a home");

  CanaryGuard guard = init_canary_guard();
  EXPECT_TRUE(guard.enabled);
  EXPECT_TRUE(guard.active);
  EXPECT_EQ(guard.base_dirs,
            (Paths{sys("/etc/tarvexo/canary"), sys("/var/tmp/.tarvexo_canary"),
                   sys("/Users/amy/.tarvexo_guard"), sys("/Users/zoe/.tarvexo_guard")}));
  EXPECT_EQ(guard.dirs, guard.base_dirs);
}

TEST_F(Canary, AtMostSixHomesAndNoVarTmpDirectoryWithoutVarTmp) {
  for (int i = 0; i < 8; ++i) fs::create_directories(sys("/Users") / ("user" + std::to_string(i)));
  CanaryGuard guard = init_canary_guard();
  ASSERT_EQ(guard.base_dirs.size(), 7u);
  EXPECT_EQ(guard.base_dirs.back(), sys("/Users/user5/.tarvexo_guard"));
}

TEST_F(Canary, SwitchedOffByTheMachineSetting) {
  ASSERT_TRUE(write_machine_settings({{machine_setting::canary_disabled, "1"}}));
  EXPECT_FALSE(init_canary_guard().enabled);
  ASSERT_TRUE(write_machine_settings({{machine_setting::canary_disabled, "true"}}));
  EXPECT_TRUE(init_canary_guard().enabled);
}

TEST_F(Canary, PolicyDirectoriesJoinTheBuiltInOnesInPathOrder) {
  // Switched off: these paths are the machine's own and must not be planted in.
  ASSERT_TRUE(write_machine_settings({{machine_setting::canary_disabled, "1"}}));
  CanaryGuard guard = init_canary_guard();
  const std::string longest = "/" + std::string(219, 'a');
  std::vector<std::string> entries = {"  /data  ", "/a..b", longest, longest + "b",
                                      "",          "/data", "/alpha"};
  setup_canary_dirs(guard, entries, true);
  EXPECT_TRUE(guard.auto_isolate);
  const std::set<fs::path> expected = {fs::path(longest) / ".tarvexo_canary",
                                       "/alpha/.tarvexo_canary", "/data/.tarvexo_canary",
                                       sys("/etc/tarvexo/canary")};
  EXPECT_EQ(guard.dirs, Paths(expected.begin(), expected.end()));

  std::vector<std::string> sixteen(15, "..");
  sixteen.push_back("/late");
  setup_canary_dirs(guard, sixteen, false);
  EXPECT_FALSE(guard.auto_isolate);
  EXPECT_EQ(guard.dirs, guard.base_dirs) << "the 16th entry is not looked at";
  EXPECT_EQ(clone_canary_guard_state(guard), guard);
}

// --- Decoys and the check pass ---

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> summaries(const CanaryCheckResult& result) {
  std::vector<std::string> texts;
  for (const auto& event : result.events) texts.push_back(event.summary);
  return texts;
}

constexpr std::string_view kBudget = "00_tarvexo_canary_budget.xlsx";
constexpr std::string_view kKeys = "01_tarvexo_canary_keys.docx";
constexpr std::string_view kPdf = "zz_tarvexo_canary_backup.pdf";

constexpr std::string_view kLegacyBudget =
    "Tarvexo Canary Document - Budget Ledger Q1-Q4 - Do Not Modify or Delete.\n"
    "Department,Allocated,Spent,Status\nInfrastructure,12000,8400,Approved\n"
    "Operations,15000,9100,Approved\nSecurity,18500,11200,Active\n";

class CanaryPass : public Canary {
 protected:
  // The guard armed in /etc/tarvexo/canary alone (no /var/tmp, no homes).
  CanaryGuard armed() {
    CanaryGuard guard = init_canary_guard();
    EXPECT_TRUE(guard.active);
    return guard;
  }
  fs::path dir() const { return sys("/etc/tarvexo/canary"); }
  std::string label() const { return dir().string(); }
};

TEST_F(CanaryPass, DisabledOnlyByExactlyOne) {
  ASSERT_TRUE(write_machine_settings({{machine_setting::canary_disabled, "1"}}));
  CanaryGuard off = init_canary_guard();
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.active);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(check_canary_decoys(off), CanaryCheckResult{});
  EXPECT_FALSE(fs::exists(dir()));
  for (const char* value : {"true", "yes", ""}) {
    ASSERT_TRUE(write_machine_settings({{machine_setting::canary_disabled, value}}));
    CanaryGuard on = init_canary_guard();
    EXPECT_TRUE(on.enabled && on.active) << '"' << value << '"';
  }
}

TEST_F(CanaryPass, DecoysHoldTheirExactBytes) {
  CanaryGuard guard = armed();
  EXPECT_EQ(guard.armed_dirs, std::set<fs::path>{dir()});
  const std::string budget = file_bytes(dir() / kBudget);
  const std::string keys = file_bytes(dir() / kKeys);
  const std::string pdf = file_bytes(dir() / kPdf);
  ASSERT_EQ(budget.size(), 233u);
  ASSERT_EQ(keys.size(), 247u);
  ASSERT_EQ(pdf.size(), 137u);
  const std::string head("PK\x03\x04\x14\0\0\0\0\0", 10);
  const std::string tail = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  EXPECT_EQ(budget, head + std::string(kLegacyBudget) + tail);
  EXPECT_EQ(keys.substr(0, 10), head);
  EXPECT_EQ(keys.substr(225), tail);
  EXPECT_TRUE(keys.substr(10, 215).starts_with("Tarvexo Canary Integrity Anchor"));
  EXPECT_TRUE(keys.substr(10, 215).ends_with("triggers immediate SOC isolation.\n"));
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n% Tarvexo Ransomware Canary Decoy Document\n"));
  EXPECT_TRUE(pdf.ends_with("%%EOF Tarvexo Guard Integrity Verification Block\n"));
  const auto decoys = build_canary_decoy_set();
  ASSERT_EQ(decoys.size(), 3u);
  EXPECT_EQ(decoys.at(std::string(kPdf)).sha256, sha256_hex_string(pdf));
  EXPECT_EQ(sha256_hex_string(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(check_canary_decoys(guard), CanaryCheckResult{}) << "intact decoys raise nothing";
}

TEST_F(CanaryPass, LegacyDecoyIsReplacedWithoutAlert) {
  fs::create_directories(dir());
  write_bytes(dir() / kBudget, kLegacyBudget);
  CanaryGuard guard = armed();
  EXPECT_EQ(file_bytes(dir() / kBudget).size(), 233u) << "arming replaces the legacy form";

  write_bytes(dir() / kBudget, kLegacyBudget);
  EXPECT_TRUE(check_canary_decoys(guard).events.empty());
  EXPECT_EQ(file_bytes(dir() / kBudget).size(), 233u) << "so does the check";
  EXPECT_FALSE(is_legacy_canary_decoy(kPdf, sha256_hex_string(kLegacyBudget)));
}

TEST_F(CanaryPass, DeletedDecoyAlertsOnceAndIsRecreated) {
  CanaryGuard guard = armed();
  fs::remove(dir() / kKeys);
  const CanaryCheckResult first = check_canary_decoys(guard);
  ASSERT_EQ(first.events.size(), 1u);
  const detection::SecurityEvent& event = first.events[0];
  EXPECT_EQ(event.rule_code, "ransomware_canary_tripped");
  EXPECT_EQ(event.summary, "Canary yem dosyası silindi veya taşındı: " + std::string(kKeys) + " (" +
                               label() + ")");
  EXPECT_EQ(event.channel, "TarvexoCanary");
  EXPECT_EQ(event.workstation, label());
  EXPECT_EQ(event.count, 1u);
  EXPECT_FALSE(event.source_ip || event.severity || event.command_line);
  EXPECT_FALSE(first.isolate);
  EXPECT_EQ(file_bytes(dir() / kKeys).size(), 247u);

  fs::remove(dir() / kKeys);
  EXPECT_TRUE(check_canary_decoys(guard).events.empty()) << "each alert once per guard";
  EXPECT_TRUE(fs::exists(dir() / kKeys));
}

TEST_F(CanaryPass, EachNewContentOfADecoyAlertsOnce) {
  CanaryGuard guard = armed();
  write_bytes(dir() / kPdf, "aaaa");
  const CanaryCheckResult first = check_canary_decoys(guard);
  EXPECT_EQ(summaries(first),
            std::vector<std::string>{"Canary yem dosyası değiştirildi: " + std::string(kPdf) +
                                     " (entropi=0.00 bit/bayt, boyut=4B, dizin=" + label() + ")"});
  EXPECT_TRUE(guard.reported_alerts.contains("tampered:" + label() + ":" + std::string(kPdf) + ":" +
                                             sha256_hex_string("aaaa")));
  EXPECT_TRUE(check_canary_decoys(guard).events.empty()) << "the same content again";
  write_bytes(dir() / kPdf, "abcd");
  const CanaryCheckResult second = check_canary_decoys(guard);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_NE(second.events[0].summary.find("entropi=2.00 bit/bayt, boyut=4B"), std::string::npos);
}

TEST_F(CanaryPass, DeletedArmedDirectoryAlertsOnceAndIsRearmed) {
  CanaryGuard guard = armed();
  const fs::path never_armed = root_.path() / "never";
  guard.dirs.push_back(never_armed);
  fs::remove_all(dir());
  const CanaryCheckResult first = check_canary_decoys(guard);
  EXPECT_EQ(summaries(first),
            std::vector<std::string>{"Canary koruma dizini silindi veya kaldırıldı: " + label()});
  EXPECT_EQ(file_bytes(dir() / kBudget).size(), 233u) << "re-created at the end of the pass";
  EXPECT_FALSE(fs::exists(never_armed)) << "a directory never armed is not made by the check";
  fs::remove_all(dir());
  EXPECT_TRUE(check_canary_decoys(guard).events.empty());
}

TEST_F(CanaryPass, LinkedDirectoryIsSkipped) {
  const fs::path target = root_.path() / "target";
  fs::create_directories(target);
  fs::create_directories(root_.path() / "link_parent");
  fs::create_directory_symlink(target, root_.path() / "link_parent" / "via");
  CanaryGuard guard = armed();
  setup_canary_dirs(guard, {(root_.path() / "link_parent" / "via").string()}, false);
  EXPECT_EQ(guard.armed_dirs, std::set<fs::path>{dir()});
  EXPECT_TRUE(fs::is_empty(target));
  // Made into a directory the agent planted in, then swapped for a link: skipped.
  fs::remove_all(dir());
  fs::create_directory_symlink(target, dir());
  EXPECT_TRUE(check_canary_decoys(guard).events.empty());
  EXPECT_TRUE(fs::is_empty(target));
}

struct FileCase {
  std::string name;
  std::string content;
  std::string expected_key;  // empty: no alert
};

TEST_F(CanaryPass, OtherFilesByNameThenEntropy) {
  CanaryGuard guard = armed();
  std::string random(2 * 1024 * 1024, '\0');
  std::mt19937 generator(7);
  for (char& c : random) c = static_cast<char>(generator() & 0xFF);
  std::string distinct;
  for (int i = 0; i < 147; ++i) distinct += static_cast<char>(i);
  const std::vector<FileCase> cases = {
      {"README_RESTORE.txt", "x", "ransom_note"},
      {"ransomware_notes.pdf", "x", "ransom_note"},
      {"photo.JPG.LOCKED", "x", "ransom_ext"},
      {"x.Encrypted", "x", "ransom_ext"},
      {"backup.encrypted.txt", random, "high_entropy"},
      {"distinct.bin", distinct, ""},
      {"short.bin", random.substr(0, 15), ""},
  };
  for (const FileCase& c : cases) write_bytes(dir() / c.name, c.content);
  const CanaryCheckResult result = check_canary_decoys(guard);
  for (const FileCase& c : cases) {
    const std::string key = c.expected_key + ":" + label() + ":" + c.name;
    EXPECT_EQ(guard.reported_alerts.contains(key), !c.expected_key.empty()) << c.name;
  }
  EXPECT_EQ(result.events.size(), 5u);
  EXPECT_LT(shannon_entropy(distinct), 7.2);
  const auto high = std::ranges::find_if(result.events, [](const detection::SecurityEvent& e) {
    return e.summary.find("yüksek entropili") != std::string::npos;
  });
  ASSERT_NE(high, result.events.end());
  EXPECT_EQ(high->summary,
            "Canary dizininde yüksek entropili (şifreli) dosya oluştu: backup.encrypted.txt (entropi=8.00)");
  EXPECT_EQ(shannon_entropy(""), 0.0);
}

TEST_F(CanaryPass, SameDirectoryListWritesNothing) {
  CanaryGuard guard = armed();
  const fs::path data = root_.path() / "data";
  setup_canary_dirs(guard, {data.string()}, false);
  const fs::path planted = data / ".tarvexo_canary";
  EXPECT_TRUE(guard.armed_dirs.contains(planted));
  fs::remove(planted / kPdf);
  setup_canary_dirs(guard, {"  " + data.string() + "\t"}, true);
  EXPECT_TRUE(guard.auto_isolate);
  EXPECT_FALSE(fs::exists(planted / kPdf)) << "an unchanged list does not arm again";
}

// Canary directories can belong to users: what they put in place of a decoy must
// neither stall the pass nor be written through.
TEST_F(CanaryPass, FifosAndLinksInPlaceOfDecoysAreLeftAlone) {
  CanaryGuard guard = armed();
  fs::remove(dir() / kBudget);
  ASSERT_EQ(::mkfifo((dir() / kBudget).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir() / "listed.fifo").c_str(), 0600), 0);
  const fs::path victim = root_.path() / "victim";
  write_bytes(victim, kLegacyBudget);
  fs::remove(dir() / kKeys);
  fs::create_symlink(victim, dir() / kKeys);

  EXPECT_TRUE(check_canary_decoys(guard).events.empty());
  EXPECT_FALSE(write_canary_decoys(dir())) << "the budget decoy is not a regular file";
  rewrite_canary_decoy(dir() / kKeys, "overwritten");
  EXPECT_EQ(file_bytes(victim), kLegacyBudget);
  EXPECT_FALSE(read_file_head(dir() / kBudget).has_value());
}

TEST_F(CanaryPass, IsolationOnlyWithEventsAndASwitch) {
  CanaryGuard guard = armed();
  guard.auto_isolate = true;
  EXPECT_FALSE(check_canary_decoys(guard).isolate) << "no events, no isolation";
  fs::remove(dir() / kPdf);
  EXPECT_TRUE(check_canary_decoys(guard).isolate);

  guard.auto_isolate = false;
  ASSERT_TRUE(write_machine_settings({{machine_setting::canary_auto_isolate, "1"}}));
  fs::remove(dir() / kKeys);
  write_bytes(dir() / "a.locked", "x");
  EXPECT_TRUE(check_canary_decoys(guard).isolate);
  ASSERT_TRUE(write_machine_settings({{machine_setting::canary_auto_isolate, "true"}}));
  write_bytes(dir() / "b.locked", "x");
  const CanaryCheckResult result = check_canary_decoys(guard);
  EXPECT_EQ(result.events.size(), 1u);
  EXPECT_FALSE(result.isolate);
}

TEST_F(CanaryPass, ReadFileHeadStopsAtTwoMebibytes) {
  write_bytes(root_.path() / "big", std::string(kCanaryReadLimitBytes + 100, 'x'));
  auto head = read_file_head(root_.path() / "big");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size(), kCanaryReadLimitBytes);
  EXPECT_FALSE(read_file_head(root_.path() / "missing").has_value());
}

}  // namespace
}  // namespace tarvexo::detection
