#include "agent/startup_settings.hpp"

#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "host/machine_settings.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::agent {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

CommandLineOptions parsed(std::vector<std::string_view> arguments) {
  auto options = parse_command_line(arguments);
  EXPECT_TRUE(options) << (options ? "" : options.error().message);
  return options.value_or(CommandLineOptions{});
}

TEST(CommandLineSettings, FixedOrderAndStoredForms) {
  CommandLineOptions options = parsed({"--ca-file", "  /x.pem ", "--portal", "https://portal.example///", "--server",
                                       " wss://relay.example ", "--mode", "SIEM_active", "--enroll",
                                       "ABCDEFGHJKLMNPQRSTUV", "--once"});
  EXPECT_EQ(command_line_settings(options), (Settings{{"enroll_key", "ABCDEFGHJKLMNPQRSTUV"},
                                                      {"agent_mode", "siem-active"},
                                                      {"server", " wss://relay.example "},
                                                      {"portal", "https://portal.example"},
                                                      {"ca_file", "/x.pem"}}));
  EXPECT_EQ(command_line_settings(parsed({"--once", "--mode", "syslog-collector", "--syslog-url", "https://i.example"})),
            Settings{});
  EXPECT_EQ(command_line_settings(parsed({"--ca-file", " "})), (Settings{{"ca_file", ""}}));
}

TEST(CommandLineSettings, StoredWithOneWriteAndNothingWhenNoneGiven) {
  test::TempSystemRoot root;
  const auto file = root.path() / "etc/tarvexo/machine.json";

  ASSERT_TRUE(store_command_line_settings(parsed({"--once"})));
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing given, nothing written";

  ASSERT_TRUE(write_machine_settings({{"agent_mode", "full"}, {"updates", "off"}}));
  ASSERT_TRUE(store_command_line_settings(parsed({"--mode", "siem-active", "--portal", "https://p.example/"})));
  EXPECT_EQ(read_machine_setting("agent_mode"), "siem-active");
  EXPECT_EQ(read_machine_setting("portal"), "https://p.example");
  EXPECT_EQ(read_machine_setting("updates"), "off") << "other keys are kept";

  ASSERT_TRUE(store_command_line_settings(parsed({"--ca-file", "   "})));
  auto document = json::parse(test::read_text_file(file));
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["ca_file"], "") << "stored as the empty string";
  EXPECT_FALSE(read_machine_setting("ca_file")) << "which reads back as absent";
}

TEST(CommandLineSettings, AWriteFailureIsReported) {
  test::TempSystemRoot root;
  // A directory where the settings file should be makes the write fail.
  std::filesystem::create_directories(root.path() / "etc/tarvexo/machine.json");
  EXPECT_FALSE(store_command_line_settings(parsed({"--mode", "full"})));
}

TEST(EffectiveAgentMode, StricterOfCommandLineAndStored) {
  using M = AgentMode;
  struct Case {
    std::optional<M> command_line;
    std::optional<std::string> stored;
    M expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, M::siem},
      {std::nullopt, "nonsense", M::siem},
      {std::nullopt, "full", M::full},
      {std::nullopt, " SIEM-ACTIVE ", M::siem_active},
      {M::full, std::nullopt, M::full},
      {M::full, "bogus", M::full},
      {M::full, "full", M::full},
      {M::full, "siem-active", M::siem_active},
      {M::full, "siem", M::siem},
      {M::siem_active, "full", M::siem_active},
      {M::siem_active, "siem", M::siem},
      {M::siem, "full", M::siem},
      {M::siem, "siem-active", M::siem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    EXPECT_EQ(effective_agent_mode(c.command_line, c.stored), c.expected);
  }
}

TEST(EffectiveAgentMode, ACommandLineModeIsStoredBeforeItIsReadBack) {
  test::TempSystemRoot root;
  ASSERT_TRUE(write_machine_settings({{"agent_mode", "full"}}));
  CommandLineOptions options = parsed({"--mode", "siem-active"});
  ASSERT_TRUE(store_command_line_settings(options));
  EXPECT_EQ(settle_agent_mode(options.agent_mode), AgentMode::siem_active);
  EXPECT_EQ(settle_agent_mode(std::nullopt), AgentMode::siem_active);
}

}  // namespace
}  // namespace tarvexo::agent
