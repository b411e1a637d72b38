#pragma once
// What the command line changes in the machine settings, and the agent mode the run
// settles on from the command line and the stored setting.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/command_line.hpp"
#include "foundation/agent_mode.hpp"
#include "foundation/result.hpp"

namespace tarvexo::agent {

// The settings given on the command line, in their fixed order, each only when given:
// enroll_key, agent_mode (its canonical name), server, portal, ca_file.
std::vector<std::pair<std::string, std::string>> command_line_settings(const CommandLineOptions& options);

// Stores them with one write of the machine settings; nothing is written when none
// was given.
Result<void> store_command_line_settings(const CommandLineOptions& options);

// The stored mode alone when the command line names none (`siem` when neither holds
// a valid mode); the command line's mode when nothing valid is stored; otherwise the
// more restrictive of the two.
AgentMode effective_agent_mode(std::optional<AgentMode> command_line, const std::optional<std::string>& stored);

// The same, with the stored `agent_mode` read from the machine settings.
AgentMode settle_agent_mode(std::optional<AgentMode> command_line);

}  // namespace tarvexo::agent
