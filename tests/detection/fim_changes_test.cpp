#include "detection/fim/fim_changes.hpp"

#include <gtest/gtest.h>

#include "detection/fim/fim_yara_scan.hpp"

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

TEST(FimChanges, EmptyBaselineTakesTheSnapshotSilently) {
  FimBaseline baseline;
  FimSnapshot snapshot{entry("/etc/hosts", 'a'), entry("/etc/sudoers", 'b')};
  EXPECT_TRUE(evaluate_fim_changes(baseline, snapshot, true).empty());
  ASSERT_EQ(baseline.size(), 2u);
  EXPECT_EQ(baseline.at("/etc/hosts"), snapshot[0]);
  EXPECT_EQ(baseline.at("/etc/sudoers"), snapshot[1]);
}

TEST(FimChanges, StoredBaselineIsKeptUntilChangesCanBeCompared) {
  FimBaseline baseline{{"/etc/hosts", entry("/etc/hosts", 'a')}};
  const FimBaseline before = baseline;
  EXPECT_TRUE(evaluate_fim_changes(baseline, {entry("/etc/hosts", 'c')}, false).empty());
  EXPECT_EQ(baseline, before);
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
