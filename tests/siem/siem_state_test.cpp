#include "siem/siem_state.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

SiemCollector sample_state() {
  SiemCollector state;
  state.win_last_records = {{"Security", 912}};
  state.linux_path = "/var/log/auth.log";
  state.linux_inode = 7;
  state.linux_offset = 8;
  state.journal_cursor = "2024-05-01 10:00:00.000000+0000 sshd[1]: ok";
  state.audit_inode = 9;
  state.audit_offset = 10;
  state.custom_log_offsets = {{"/var/log/nginx/access.log", {123, 4096}}};
  state.command_hashes = {{"r1:users:", {std::string(64, 'a'), "root\nyönetici"}}};
  state.macos_last_epoch = 11;
  state.last_docker_events_ts = 1714557600;
  detection::fim::FimEntry hosts;
  hosts.path = "/etc/hosts";
  hosts.sha256 = std::string(64, 'b');
  hosts.size = 213;
  hosts.kind = "file";
  hosts.preview = "127.0.0.1 localhost";
  state.fim_baseline = {{hosts.path, hosts}};
  state.fim_policy_version = "v3";
  return state;
}

TEST(SiemState, EmptyObjectLoadsAsDefaultAndSavesEveryKey) {
  TempDir tmp;
  write_text_file(tmp / "siem-state.json", "{}");
  const SiemCollector state = load_siem_state(tmp / "siem-state.json");
  EXPECT_EQ(state, SiemCollector{});
  ASSERT_TRUE(save_siem_state(state, tmp / "siem-state.json"));
  EXPECT_EQ(read_text_file(tmp / "siem-state.json"),
            R"({"win_last_records":{},"linux_path":null,"linux_inode":0,"linux_offset":0,)"
            R"("journal_cursor":null,"audit_inode":0,"audit_offset":0,"custom_log_offsets":{},)"
            R"("command_hashes":{},"macos_last_epoch":0,"last_docker_events_ts":null,)"
            R"("fim_baseline":{},"fim_policy_version":""})");
}

TEST(SiemState, SavedStateReadsBackWithItsFileForm) {
  TempDir tmp;
  const fs::path path = tmp / "nested" / "siem-state.json";
  const SiemCollector state = sample_state();
  ASSERT_TRUE(save_siem_state(state, path));
  EXPECT_EQ(load_siem_state(path), state);
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_TRUE(test::names_containing(path.parent_path(), ".tmp.").empty());

  const std::string text = read_text_file(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("custom_log_offsets":{"/var/log/nginx/access.log":[123,4096]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("command_hashes":{"r1:users:":[")"), std::string::npos);
  EXPECT_NE(text.find("yönetici"), std::string::npos);
  EXPECT_LT(text.find("\"fim_baseline\""), text.find("\"fim_policy_version\""));
}

TEST(SiemState, BaselineIsWrittenInPathOrder) {
  TempDir tmp;
  SiemCollector state;
  for (std::string path : {"/etc/b", "/etc/a", "/Library/x"}) {
    detection::fim::FimEntry entry;
    entry.path = path;
    entry.sha256 = std::string(64, '0');
    entry.kind = "file";
    state.fim_baseline.emplace(path, entry);
  }
  ASSERT_TRUE(save_siem_state(state, tmp / "s.json"));
  const std::string text = read_text_file(tmp / "s.json");
  EXPECT_LT(text.find("/Library/x"), text.find("/etc/a"));
  EXPECT_LT(text.find("/etc/a"), text.find("/etc/b"));
}

TEST(SiemState, AnythingNotExactlyAStateGivesTheDefault) {
  const std::string good_baseline =
      R"({"/etc/hosts":{"path":"/etc/hosts","sha256":"00","kind":"file"}})";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"string where an integer belongs",
       R"({"linux_inode":"7","fim_baseline":)" + good_baseline + "}"},
      {"negative integer", R"({"audit_offset":-1})"},
      {"offset pair of three numbers", R"({"custom_log_offsets":{"/a":[1,2,3]}})"},
      {"offset pair as an object", R"({"custom_log_offsets":{"/a":{"inode":1,"offset":2}}})"},
      {"digest pair of numbers", R"({"command_hashes":{"k":[1,2]}})"},
      {"null for a map", R"({"win_last_records":null})"},
      {"baseline entry without sha256",
       R"({"fim_baseline":{"/etc/hosts":{"path":"/etc/hosts","kind":"file"}}})"},
      {"key given twice", R"({"linux_inode":1,"linux_inode":2})"},
      {"second object after it", "{} {}"},
      {"array instead of object", "[]"},
      {"not UTF-8", "{\"fim_policy_version\":\"\xff\"}"},
      {"not JSON", "state"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_text_file(tmp / "siem-state.json", c.text);
    EXPECT_EQ(load_siem_state(tmp / "siem-state.json"), SiemCollector{}) << c.name;
  }
}

TEST(SiemState, ToleratedForms) {
  TempDir tmp;
  write_text_file(tmp / "s.json", R"( {"linux_path":null,"journal_cursor":"c","extra":{"x":[1]},)"
                                  R"("last_docker_events_ts":null,"fim_policy_version":"v9"} )"
                                  "\n");
  const SiemCollector state = load_siem_state(tmp / "s.json");
  EXPECT_EQ(state.journal_cursor, "c");
  EXPECT_EQ(state.fim_policy_version, "v9");
  EXPECT_FALSE(state.linux_path);

  ASSERT_TRUE(save_siem_state(state, tmp / "s.json"));
  EXPECT_EQ(read_text_file(tmp / "s.json").find("extra"), std::string::npos);
  EXPECT_EQ(load_siem_state(tmp / "missing.json"), SiemCollector{});
}

TEST(SiemState, SaveUsesItsOwnTemporaryNameAndRefusesLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(save_siem_state(sample_state(), tmp / "link" / "siem-state.json"));
  EXPECT_FALSE(fs::exists(tmp / "real" / "siem-state.json"));

  // A planted link where the temporary file goes is refused too.
  const fs::path temp = tmp / ("siem-state.tmp." + std::to_string(::getpid()));
  write_text_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", temp);
  EXPECT_FALSE(save_siem_state(sample_state(), tmp / "siem-state.json"));
  EXPECT_EQ(read_text_file(tmp / "victim"), "keep");
}

}  // namespace
}  // namespace tarvexo::siem
