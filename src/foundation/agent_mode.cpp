#include "foundation/agent_mode.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "foundation/text.hpp"

namespace tarvexo {
namespace {

struct ModeName {
  std::string_view name;
  AgentMode mode;
};

// The first entry of each mode is its canonical name.
constexpr std::array<ModeName, 4> kModeNames = {{
    {"full", AgentMode::full},
    {"siem-active", AgentMode::siem_active},
    {"siem_active", AgentMode::siem_active},
    {"siem", AgentMode::siem},
}};

}  // namespace

std::optional<AgentMode> parse_agent_mode(std::string_view text) {
  std::string folded = ascii_lowercase(trim(text));
  if (folded.empty()) return std::nullopt;
  auto it = std::ranges::find(kModeNames, folded, &ModeName::name);
  if (it == kModeNames.end()) return std::nullopt;
  return it->mode;
}

std::string_view agent_mode_name(AgentMode mode) {
  auto it = std::ranges::find(kModeNames, mode, &ModeName::mode);
  return it == kModeNames.end() ? agent_mode_name(kDefaultAgentMode) : it->name;
}

AgentMode more_restrictive_mode(AgentMode a, AgentMode b) { return std::max(a, b); }

}  // namespace tarvexo
