// The one table of task kinds: its kinds in their fixed order and the modes each
// kind may run in.
#include "portal/task_kinds.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tarvexo::portal {
namespace {

TEST(KnownTaskKinds, AreSeventyOneDistinctKindsInTheirFixedOrder) {
  auto kinds = known_task_kinds();
  ASSERT_EQ(kinds.size(), 71u);
  std::set<std::string_view> distinct;
  for (const auto& k : kinds) distinct.insert(k.kind);
  EXPECT_EQ(distinct.size(), 71u);
  EXPECT_EQ(kinds.front().kind, "flush_dns");
  EXPECT_EQ(kinds[41].kind, "backstage_pty");
  EXPECT_EQ(kinds.back().kind, "restore_quarantine");
}

std::set<std::string> allowed_in(AgentMode mode) {
  std::set<std::string> allowed;
  for (const auto& k : known_task_kinds()) {
    if (task_kind_allowed_in_mode(mode, k.kind)) allowed.insert(std::string(k.kind));
  }
  return allowed;
}

TEST(TaskKindAllowedInMode, AllowListOfEachMode) {
  const std::set<std::string> siem = {"ioc_hunt",     "snmp_poll",        "sca_audit",
                                      "show_notice",  "rootkit_scan",     "check_update_now",
                                      "collect_inventory", "poll_network_probes"};
  std::set<std::string> siem_active = siem;
  for (const char* kind :
       {"block_ip", "apply_asr", "unblock_ip", "rotate_laps", "kill_process", "open_rdp_port",
        "close_rdp_port", "service_action", "install_sysmon", "isolate_network", "enable_firewall",
        "quarantine_file", "unisolate_network", "enable_local_user", "restore_quarantine",
        "disable_local_user", "defender_quick_scan", "enable_tamper_protection"}) {
    siem_active.insert(kind);
  }
  EXPECT_EQ(allowed_in(AgentMode::siem), siem);
  EXPECT_EQ(allowed_in(AgentMode::siem_active), siem_active);
  EXPECT_EQ(siem.size(), 8u);
  EXPECT_EQ(siem_active.size(), 26u);
  EXPECT_EQ(allowed_in(AgentMode::full).size(), 71u);
}

TEST(TaskKindAllowedInMode, EdgeCases) {
  struct Case {
    const char* kind;
    bool full;
    bool siem_active;
    bool siem;
  };
  const Case cases[] = {
      {"backstage_pty", true, false, false},
      {"block_ip", true, true, false},
      {"show_notice", true, true, true},
      {"uninstall_catalog_app", true, false, false},
      {"Show_Notice", false, false, false},
      {"show_notice ", false, false, false},
      {" block_ip", false, false, false},
      {"format_disk", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(task_kind_allowed_in_mode(AgentMode::full, c.kind), c.full);
    EXPECT_EQ(task_kind_allowed_in_mode(AgentMode::siem_active, c.kind), c.siem_active);
    EXPECT_EQ(task_kind_allowed_in_mode(AgentMode::siem, c.kind), c.siem);
    EXPECT_EQ(is_known_task_kind(c.kind), c.full);
  }
}

}  // namespace
}  // namespace tarvexo::portal
