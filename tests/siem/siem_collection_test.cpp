#include "siem/siem_collection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_commands.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;

TEST(SiemCollection, StepsInOrderFoldedOnceMoreAtTheEnd) {
  test::TempDir dir;
  test::FakeCommandDir fakes;
  test::write_text_file(dir / "log",
                        "Timestamp                       (process)[PID]\n"
                        "2026-12-16 13:01:01.000001+0000  mac sshd[9]: Failed password for bob from 192.0.2.8 port 1\n"
                        "2026-12-16 13:01:02.000001+0000  mac dscl[9]: dscl . -create /Users/eve\n");
  test::write_text_file(dir / "arp", "? (192.168.1.1) at 0:11:22:33:44:55 on en0\n");
  test::write_text_file(dir / "docker", R"({"status":"attach","id":"c1","Action":"attach"})"
                                        "\n");
  for (const char* name : {"log", "arp", "docker"}) {
    fakes.add(name, "cat '" + (dir / name).string() + "'");
  }

  SiemSettings settings;
  settings.log_commands = {{"a", "arp_table", ""}};
  SiemCollector state;
  state.linux_offset = 77;
  state.command_hashes["a:arp_table:"] = {"0", "? (192.168.1.1) at 0:0:0:0:0:0 on en0"};

  SiemCollectionPass pass = collect_siem_events_at(state, settings, 10'000);
  ASSERT_EQ(pass.events.size(), 4u);
  EXPECT_EQ(pass.events[0].rule_code, "auth_failed");
  EXPECT_EQ(pass.events[1].rule_code, "user_created");
  EXPECT_EQ(pass.events[2].rule_code, "command_output_changed");
  EXPECT_EQ(pass.events[3].rule_code, "docker_live_exec_or_escape");
  EXPECT_EQ(pass.state.journal_cursor, "2026-12-16 13:01:02.000001+0000  mac dscl[9]: dscl . -create /Users/eve");
  EXPECT_EQ(pass.state.last_docker_events_ts, 10'000u);
  EXPECT_EQ(pass.state.linux_offset, 77u) << "other collectors' positions pass through";

  settings.docker_monitor = false;
  settings.log_commands.clear();
  SiemCollectionPass second = collect_siem_events_at(pass.state, settings, 20'000);
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(second.state, pass.state) << "nothing new, nothing moved";
}

TEST(SiemCollection, CustomLogFailedLoginsFoldWithTheUnifiedLog) {
  test::TempDir dir;
  test::FakeCommandDir fakes;
  test::write_text_file(dir / "log",
                        "Timestamp                       (process)[PID]\n"
                        "2026-12-16 13:01:01.000001+0000  mac sshd[9]: Failed password for bob from 192.0.2.8 port 1\n");
  fakes.add("log", "cat '" + (dir / "log").string() + "'");
  test::write_text_file(dir / "web.log", "192.0.2.8 - - [16/Dec/2026:13:01:03 +0000] \"POST /login HTTP/1.1\" 401 0 "
                                         "\"authentication failure\"\n");

  SiemSettings settings;
  settings.docker_monitor = false;
  settings.log_files = {(dir / "web.log").string()};
  SiemCollectionPass pass = collect_siem_events_at(SiemCollector{}, settings, 10'000);
  ASSERT_EQ(pass.events.size(), 1u);
  EXPECT_EQ(pass.events[0].rule_code, "auth_failed");
  EXPECT_EQ(pass.events[0].count, 2u);
  EXPECT_EQ(pass.state.custom_log_offsets.size(), 1u);
}

}  // namespace
}  // namespace tarvexo::siem
