#include "detection/fim/fim_changes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "detection/fim/fim_snapshot.hpp"
#include "detection/fim/fim_yara_scan.hpp"
#include "foundation/text.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::detection::fim {
namespace {

FimEntry entry(std::string path, char digest) {
  FimEntry e;
  e.path = std::move(path);
  e.sha256 = std::string(64, digest);
  e.kind = "file";
  e.preview = "text";
  return e;
}

FimEntry full_entry(std::string path, char digest, std::string kind = "file") {
  FimEntry e = entry(std::move(path), digest);
  e.kind = std::move(kind);
  e.size = 10;
  e.mtime = 1000;
  e.owner = "uid:0";
  e.mode = 0644;
  e.inode = 7;
  e.gid = 0;
  return e;
}

TEST(FimChanges, EmptyBaselineTakesTheSnapshotSilently) {
  FimBaseline baseline;
  FimSnapshot snapshot{entry("/etc/hosts", 'a'), entry("/etc/sudoers", 'b')};
  EXPECT_TRUE(evaluate_fim_changes(baseline, snapshot, true).empty());
  ASSERT_EQ(baseline.size(), 2u);
  EXPECT_EQ(baseline.at("/etc/hosts"), snapshot[0]);
  EXPECT_EQ(baseline.at("/etc/sudoers"), snapshot[1]);
}

TEST(FimChanges, EachCaseHasItsRuleAndSummary) {
  const FimEntry base = full_entry("/etc/hosts", 'a');
  struct Case {
    std::string name;
    FimEntry old_entry;
    FimEntry new_entry;
    std::string rule_code;
    std::string summary;
  };
  auto with = [&](auto change, FimEntry e = full_entry("/etc/hosts", 'a')) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {"content", base, with([](FimEntry& e) { e.sha256 = "bbbbbbbbcc" + std::string(54, 'c'); }),
       "fim_modified", "Kritik sistem dosyası değişti: /etc/hosts (aaaaaaaa… → bbbbbbbb…)"},
      {"launch item content", full_entry("/L/x.plist", 'a', "launchd"),
       full_entry("/L/x.plist", 'b', "launchd"), "persistence_added",
       "Başlangıç / kalıcılık kaydı değişti: /L/x.plist (aaaaaaaa… → bbbbbbbb…)"},
      {"size", base, with([](FimEntry& e) { e.size = 12; }), "fim_modified",
       "Büyük dosya boyutu veya zaman damgası değişti: /etc/hosts (10 B → 12 B)"},
      {"20 MiB changed behind the hashed prefix",
       with([](FimEntry& e) { e.size = 20u << 20; }),
       with([](FimEntry& e) { e.size = 20u << 20; e.mtime = 2000; }), "fim_modified",
       "Büyük dosya boyutu veya zaman damgası değişti: /etc/hosts (20971520 B → 20971520 B)"},
      {"mode", base, with([](FimEntry& e) { e.mode = 04755; }), "fim_modified",
       "Dosya izinleri/sahipliği değişti: /etc/hosts (mod 0644 → 4755, sahip uid:0 → uid:0)"},
      {"inode only", base, with([](FimEntry& e) { e.inode = 8; }), "fim_modified",
       "Dosya izinleri/sahipliği değişti: /etc/hosts (mod 0644 → 0644, sahip uid:0 → uid:0)"},
      {"owner and absent mode", with([](FimEntry& e) { e.mode.reset(); }),
       with([](FimEntry& e) { e.owner = "uid:501"; e.mode = 0; }), "fim_modified",
       "Dosya izinleri/sahipliği değişti: /etc/hosts (mod 0000 → 0000, sahip uid:0 → uid:501)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FimBaseline baseline{{c.old_entry.path, c.old_entry}};
    const auto events = evaluate_fim_changes(baseline, {c.new_entry}, false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rule_code, c.rule_code);
    EXPECT_EQ(events[0].summary, c.summary);
    EXPECT_EQ(events[0].channel, "FIM-Realtime");
    EXPECT_EQ(events[0].username, c.new_entry.owner);
    EXPECT_EQ(events[0].count, 1u);
    EXPECT_FALSE(events[0].title || events[0].severity || events[0].mitre_id);
    EXPECT_EQ(baseline.at(c.new_entry.path), c.new_entry);
  }
}

TEST(FimChanges, TouchingASmallFileOrMissingFieldsGiveNothing) {
  FimEntry touched = full_entry("/etc/hosts", 'a');
  touched.mtime = 5000;
  FimBaseline baseline{{"/etc/hosts", full_entry("/etc/hosts", 'a')}};
  EXPECT_TRUE(evaluate_fim_changes(baseline, {touched}, false).empty());

  // A stored entry without the optional fields cannot be compared on them.
  FimEntry bare = entry("/etc/hosts", 'a');
  bare.preview.reset();
  baseline = {{"/etc/hosts", bare}};
  EXPECT_TRUE(evaluate_fim_changes(baseline, {full_entry("/etc/hosts", 'a')}, false).empty());
}

TEST(FimChanges, NewAndRemovedEntriesInPathOrderRemovalsLast) {
  FimBaseline baseline{{"/a/gone", full_entry("/a/gone", 'a')},
                       {"/b/gone.plist", full_entry("/b/gone.plist", 'a', "launchd")},
                       {"/m/kept", full_entry("/m/kept", 'a')},
                       {"/z/reg", full_entry("/z/reg", 'a', "registry_custom")}};
  baseline.at("/a/gone").owner = "uid:12";
  const FimSnapshot snapshot{full_entry("/m/kept", 'b'), full_entry("/c/new", 'a'),
                             full_entry("/d/new.plist", 'a', "launchd"),
                             full_entry("/e/other", 'a', "weird")};
  const auto events = evaluate_fim_changes(baseline, snapshot, false);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : events) seen.emplace_back(e.rule_code, e.summary);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"fim_created", "Yeni izlenen öğe oluşturuldu: /c/new"},
                      {"persistence_added",
                       "Yeni başlangıç kalıcılık öğesi tespit edildi: /d/new.plist"},
                      {"fim_modified",
                       "Kritik sistem dosyası değişti: /m/kept (aaaaaaaa… → bbbbbbbb…)"},
                      {"fim_modified", "İzlenen öğe kaldırıldı: /a/gone"},
                      {"persistence_added", "İzlenen öğe kaldırıldı: /b/gone.plist"},
                      {"fim_modified", "İzlenen öğe kaldırıldı: /z/reg"},
                  }));
  // A removal names the old entry's owner.
  EXPECT_EQ(events[3].username, "uid:12");
  EXPECT_EQ(baseline.size(), 4u);
  EXPECT_TRUE(baseline.contains("/e/other"));
  EXPECT_FALSE(baseline.contains("/a/gone"));
}

TEST(FimChanges, SuppressedCreationStaysQuietNextPass) {
  FimBaseline baseline{{"/etc/hosts", full_entry("/etc/hosts", 'a')}};
  const FimSnapshot snapshot{full_entry("/etc/hosts", 'a'), full_entry("/new/file", 'a'),
                             full_entry("/new/item.plist", 'a', "launchd")};
  const auto events = evaluate_fim_changes(baseline, snapshot, true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rule_code, "persistence_added");
  EXPECT_TRUE(evaluate_fim_changes(baseline, snapshot, false).empty());
}

TEST(FimChanges, ContentEventCarriesTheRedactedDiff) {
  FimEntry old_entry = full_entry("/etc/app.conf", 'a');
  FimEntry new_entry = full_entry("/etc/app.conf", 'b');
  old_entry.preview = "host=a\npassword=one\n";
  new_entry.preview = "host=b\npassword=two\n";
  FimBaseline baseline{{old_entry.path, old_entry}};
  auto events = evaluate_fim_changes(baseline, {new_entry}, false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].command_line, "L1: + host=b\nL1: - host=a");

  // Only the secret changed: the event stays, without a diff.
  new_entry.preview = "host=b\npassword=three\n";
  new_entry.sha256 = std::string(64, 'c');
  events = evaluate_fim_changes(baseline, {new_entry}, false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rule_code, "fim_modified");
  EXPECT_EQ(events[0].command_line, std::nullopt);

  // No diff either when one side has no preview.
  FimEntry no_preview = full_entry("/etc/app.conf", 'd');
  no_preview.preview.reset();
  events = evaluate_fim_changes(baseline, {no_preview}, false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].command_line, std::nullopt);
}

TEST(FimChanges, SummaryIsCutTo400Characters) {
  const std::string long_path = "/" + std::string(500, 'x');
  FimBaseline baseline{{"/etc/hosts", full_entry("/etc/hosts", 'a')}};
  const auto events = evaluate_fim_changes(
      baseline, {full_entry("/etc/hosts", 'a'), full_entry(long_path, 'a')}, false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(count_scalars(events[0].summary), kMaxFimSummaryChars);
  EXPECT_TRUE(events[0].summary.starts_with("Yeni izlenen öğe oluşturuldu: /xxx"));
}

TEST(FimChanges, RealFilesBehindTheHashedPrefixAndTouches) {
  test::TempSystemRoot root;
  const auto big = root.path() / "big.bin";
  const auto small = root.path() / "small.txt";
  test::write_text_file(big, "");
  std::filesystem::resize_file(big, 20u << 20);
  test::write_text_file(small, std::string(1024, 'a'));
  const std::vector<std::string> paths{big.string(), small.string()};
  auto snap = [&] { return collect_fim_snapshot(paths, {}, {}, false, {}); };
  FimBaseline baseline;
  ASSERT_TRUE(evaluate_fim_changes(baseline, snap(), false).empty());
  ASSERT_EQ(baseline.size(), 2u);

  // The small file touched: only its time moved.
  const auto later = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  std::filesystem::last_write_time(small, later);
  EXPECT_TRUE(evaluate_fim_changes(baseline, snap(), false).empty());

  // A byte changed behind 16 MiB of the big file, time stamp moved with it.
  {
    std::FILE* f = std::fopen(big.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 18 << 20, SEEK_SET);
    std::fputc('z', f);
    std::fclose(f);
  }
  std::filesystem::last_write_time(big, later);
  const auto events = evaluate_fim_changes(baseline, snap(), false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary, "Büyük dosya boyutu veya zaman damgası değişti: " + big.string() +
                                   " (20971520 B → 20971520 B)");
}

TEST(FimYaraScan, EmptySnapshotDoesNothing) {
  FimBaseline baseline;
  EXPECT_TRUE(scan_fim_changes_with_yara(baseline, {}, {}, {}, AgentMode::full, false).empty());
  EXPECT_TRUE(baseline.empty());
  EXPECT_TRUE(
      scan_fim_changes_with_yara(baseline, {entry("/etc/hosts", 'a')}, {}, {}, AgentMode::full, false)
          .empty());
  EXPECT_EQ(baseline.size(), 1u);
}

}  // namespace
}  // namespace tarvexo::detection::fim
