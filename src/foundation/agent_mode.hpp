#pragma once
// The agent mode and the task kinds each mode allows. The mode limits what the
// portal may make the agent do: every known kind in `full`, observation and a set
// of containment and response kinds in `siem-active`, observation only in `siem`.

#include <optional>
#include <span>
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

// One known task kind and the most restrictive mode in which it may still run.
struct KnownTaskKind {
  std::string_view kind;
  AgentMode most_restrictive_mode;
};

inline constexpr std::size_t kKnownTaskKindCount = 71;

// Every task kind the agent knows, in their fixed order. A task of any other kind is
// refused before anything else is checked.
std::span<const KnownTaskKind> known_task_kinds();

// Byte for byte: no trimming, letter case counts.
bool is_known_task_kind(std::string_view kind);

// Whether a task of this kind may run in this mode; never for an unknown kind.
bool task_kind_allowed_in_mode(AgentMode mode, std::string_view kind);

}  // namespace tarvexo
