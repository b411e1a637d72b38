#include "agent/startup_settings.hpp"

#include "host/machine_settings.hpp"

namespace tarvexo::agent {

std::vector<std::pair<std::string, std::string>> command_line_settings(const CommandLineOptions& options) {
  std::vector<std::pair<std::string, std::string>> settings;
  auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) settings.emplace_back(std::string(key), *value);
  };
  add(machine_setting::enroll_key, options.enroll_key);
  if (options.agent_mode) {
    settings.emplace_back(std::string(machine_setting::agent_mode), std::string(agent_mode_name(*options.agent_mode)));
  }
  add(machine_setting::server, options.server);
  add(machine_setting::portal, options.portal);
  add(machine_setting::ca_file, options.ca_file);
  return settings;
}

Result<void> store_command_line_settings(const CommandLineOptions& options) {
  const auto settings = command_line_settings(options);
  if (settings.empty()) return {};
  std::vector<SettingPair> pairs;
  pairs.reserve(settings.size());
  for (const auto& [key, value] : settings) pairs.push_back(SettingPair{key, value});
  return write_machine_settings(pairs);
}

AgentMode effective_agent_mode(std::optional<AgentMode> command_line, const std::optional<std::string>& stored) {
  const std::optional<AgentMode> stored_mode = stored ? parse_agent_mode(*stored) : std::nullopt;
  if (!command_line) return stored_mode.value_or(kDefaultAgentMode);
  if (!stored_mode) return *command_line;
  return more_restrictive_mode(*command_line, *stored_mode);
}

AgentMode settle_agent_mode(std::optional<AgentMode> command_line) {
  return effective_agent_mode(command_line, read_machine_setting(machine_setting::agent_mode));
}

}  // namespace tarvexo::agent
