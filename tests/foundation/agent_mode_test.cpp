#include "foundation/agent_mode.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace tarvexo {
namespace {

TEST(ParseAgentMode, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<AgentMode> expected;
  };
  const Case cases[] = {
      {"full", AgentMode::full},
      {"Full", AgentMode::full},
      {"FULL", AgentMode::full},
      {"siem", AgentMode::siem},
      {"siem-active", AgentMode::siem_active},
      {"siem_active", AgentMode::siem_active},
      {"  SIEM_ACTIVE \t", AgentMode::siem_active},
      {"\u00a0Siem-Active\u3000", AgentMode::siem_active},  // Unicode white space
      {"siem active", std::nullopt},
      {"siemactive", std::nullopt},
      {"audit", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"full\x01", std::nullopt},
      {"f\u00fcll", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_agent_mode(c.text), c.expected);
  }
}

TEST(AgentModeName, IsCanonicalAndParsesBack) {
  for (AgentMode mode : {AgentMode::full, AgentMode::siem_active, AgentMode::siem}) {
    EXPECT_EQ(parse_agent_mode(agent_mode_name(mode)), mode);
  }
  EXPECT_EQ(agent_mode_name(AgentMode::siem_active), "siem-active");
  EXPECT_EQ(agent_mode_name(kDefaultAgentMode), "siem");
}

TEST(AgentMode, MoreRestrictiveWins) {
  EXPECT_EQ(more_restrictive_mode(AgentMode::full, AgentMode::siem), AgentMode::siem);
  EXPECT_EQ(more_restrictive_mode(AgentMode::siem_active, AgentMode::full), AgentMode::siem_active);
  EXPECT_EQ(more_restrictive_mode(AgentMode::siem_active, AgentMode::siem), AgentMode::siem);
  EXPECT_EQ(more_restrictive_mode(AgentMode::full, AgentMode::full), AgentMode::full);
}

}  // namespace
}  // namespace tarvexo
