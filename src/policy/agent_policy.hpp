#pragma once
// The agent policy document: what the portal tells every security module to do.
// It travels as JSON text inside the signed envelope and is stored, once verified
// and applied, as agent-policy.json in the configuration directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "netprobe/assigned_probe.hpp"
#include "delivery/peercache/peer_cache_policy.hpp"
#include "dlp/dlp_policy.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "inventory/sca/custom_sca_rule.hpp"
#include "siem/siem_settings.hpp"

namespace tarvexo::policy {

inline constexpr std::string_view kAgentPolicyFileName = "agent-policy.json";

struct AgentPolicy {
  std::string version;
  std::vector<std::string> fim_paths;
  std::vector<std::string> fim_registry_keys;
  std::vector<std::string> fim_ignore;
  std::vector<std::string> fim_nodiff;
  bool fim_auto_sacl = false;
  bool fim_recursive = false;
  std::vector<std::string> fim_restrict;
  std::vector<std::string> log_files;
  std::vector<std::string> log_keywords;
  std::vector<siem::LogCommandRule> log_commands;
  bool log_multiline = false;
  std::optional<std::string> log_multiline_regex;
  std::vector<std::string> canary_dirs;
  bool canary_auto_isolate = false;
  bool realtime_fim = true;
  bool rootkit_scan = true;
  bool auditd_enabled = true;
  bool sysmon_extended = true;
  bool docker_monitor = true;
  std::vector<siem::ExtraWinChannel> extra_win_events;
  std::vector<std::string> yara_rules;
  bool yara_auto_quarantine = false;
  std::vector<inventory::sca::CustomScaRule> custom_sca_checks;
  std::optional<std::uint64_t> fast_poll_secs;
  siem::SigmaRuleDocuments sigma_rules;
  std::uint64_t policy_seq = 0;
  std::vector<siem::LocalActiveResponse> local_active_responses;
  std::vector<std::uint16_t> honeypot_ports;
  std::optional<std::string> asr_mode;
  std::vector<std::string> asr_rules;
  bool auto_install_sysmon = false;
  bool realtime_etw = false;
  bool linux_proc_sensor = false;
  std::optional<std::string> update_channel;
  std::optional<dlp::DlpPolicyConfig> dlp_policy;
  std::optional<delivery::peercache::DeliveryPolicyConfig> delivery_policy;
  std::optional<std::string> software_center_url;
  std::vector<netprobe::AssignedNetworkProbe> network_probes;
  std::vector<std::string> metering_rules;
  bool require_signed_extensions = false;

  static constexpr auto json_fields() {
    using P = AgentPolicy;
    return std::tuple{json::optional("version", &P::version),
                      json::optional("fim_paths", &P::fim_paths),
                      json::optional("fim_registry_keys", &P::fim_registry_keys),
                      json::optional("fim_ignore", &P::fim_ignore),
                      json::optional("fim_nodiff", &P::fim_nodiff),
                      json::optional("fim_auto_sacl", &P::fim_auto_sacl),
                      json::optional("fim_recursive", &P::fim_recursive),
                      json::optional("fim_restrict", &P::fim_restrict),
                      json::optional("log_files", &P::log_files),
                      json::optional("log_keywords", &P::log_keywords),
                      json::optional("log_commands", &P::log_commands),
                      json::optional("log_multiline", &P::log_multiline),
                      json::optional("log_multiline_regex", &P::log_multiline_regex),
                      json::optional("canary_dirs", &P::canary_dirs),
                      json::optional("canary_auto_isolate", &P::canary_auto_isolate),
                      json::optional("realtime_fim", &P::realtime_fim),
                      json::optional("rootkit_scan", &P::rootkit_scan),
                      json::optional("auditd_enabled", &P::auditd_enabled),
                      json::optional("sysmon_extended", &P::sysmon_extended),
                      json::optional("docker_monitor", &P::docker_monitor),
                      json::optional("extra_win_events", &P::extra_win_events),
                      json::optional("yara_rules", &P::yara_rules),
                      json::optional("yara_auto_quarantine", &P::yara_auto_quarantine),
                      json::optional("custom_sca_checks", &P::custom_sca_checks),
                      json::optional("fast_poll_secs", &P::fast_poll_secs),
                      json::optional("sigma_rules", &P::sigma_rules),
                      json::optional("policy_seq", &P::policy_seq),
                      json::optional("local_active_responses", &P::local_active_responses),
                      json::optional("honeypot_ports", &P::honeypot_ports),
                      json::optional("asr_mode", &P::asr_mode),
                      json::optional("asr_rules", &P::asr_rules),
                      json::optional("auto_install_sysmon", &P::auto_install_sysmon),
                      json::optional("realtime_etw", &P::realtime_etw),
                      json::optional("linux_proc_sensor", &P::linux_proc_sensor),
                      json::optional("update_channel", &P::update_channel),
                      json::optional("dlp_policy", &P::dlp_policy),
                      json::optional("delivery_policy", &P::delivery_policy),
                      json::optional("software_center_url", &P::software_center_url),
                      json::optional("network_probes", &P::network_probes),
                      json::optional("metering_rules", &P::metering_rules),
                      json::optional("require_signed_extensions", &P::require_signed_extensions)};
  }
  bool operator==(const AgentPolicy&) const = default;
};

// Reads the document: an object (unknown keys skipped, a key given twice refused)
// or an array of the field values in declaration order; missing values take their
// defaults; types are strict.
Result<AgentPolicy> parse_agent_policy_json(std::string_view text);

// The stored form: all 41 keys in declaration order, absent values as null, two-space
// indent, no final line break.
std::string agent_policy_file_text(const AgentPolicy& policy);

// Stores the policy as agent-policy.json in the configuration directory (mode 0600,
// temporary file, flush, rename; refused through a symbolic link).
Result<void> write_agent_policy_file(const std::filesystem::path& config_dir,
                                     const AgentPolicy& policy);

AgentPolicy clone_agent_policy(const AgentPolicy& policy);

}  // namespace tarvexo::policy
