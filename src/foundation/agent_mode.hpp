#pragma once
// The agent mode: how much the portal may make the agent do, from everything
// (`full`) down to observation only (`siem`). Which task kinds each mode allows is
// the portal session's to decide, beside the kinds themselves.

#include <optional>
#include <string_view>

namespace tarvexo {

// Ordered from the least to the most restrictive; combining two modes keeps the
// more restrictive one.
enum class AgentMode { full, siem_active, siem };

// The mode when none is set anywhere.
inline constexpr AgentMode kDefaultAgentMode = AgentMode::siem;

// Trimmed of white space and ASCII letters folded: "full", "siem-active" (or
// "siem_active") and "siem"; anything else gives none.
std::optional<AgentMode> parse_agent_mode(std::string_view text);

// The canonical name: "full", "siem-active" or "siem".
std::string_view agent_mode_name(AgentMode mode);

AgentMode more_restrictive_mode(AgentMode a, AgentMode b);

}  // namespace tarvexo
