#pragma once
// The one-shot pass (`--once`): one local collection with the local policy file,
// summed up in one JSON line on standard output. Nothing is saved, queued or sent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/agent_mode.hpp"
#include "foundation/json.hpp"
#include "policy/agent_policy.hpp"

namespace tarvexo::agent {

// The policy document is read whole; a larger file counts as unreadable.
inline constexpr std::uint64_t kMaxOneShotPolicyBytes = 16 * 1024 * 1024;

// How much one pass found.
struct OneShotCounts {
  std::uint64_t siem_events = 0;
  std::uint64_t rootkit_findings = 0;
  std::uint64_t sca_checks = 0;
  bool operator==(const OneShotCounts&) const = default;
};

// The summary line, its keys in this order.
struct OneShotSummary {
  std::string device_id;
  std::string mode;
  std::uint64_t rootkit_findings = 0;
  std::uint64_t sca_checks = 0;
  std::uint64_t siem_events = 0;
  std::string version;

  static constexpr auto json_fields() {
    using S = OneShotSummary;
    return std::tuple{json::required("device_id", &S::device_id),
                      json::required("mode", &S::mode),
                      json::required("rootkit_findings", &S::rootkit_findings),
                      json::required("sca_checks", &S::sca_checks),
                      json::required("siem_events", &S::siem_events),
                      json::required("version", &S::version)};
  }
};

// The collectors of one pass, each giving the number of what it found. The product
// uses the defaults; tests put in their own.
struct OneShotPassServices {
  std::function<std::uint64_t(const policy::AgentPolicy&, const std::filesystem::path& siem_state_file)> siem_events;
  std::function<std::uint64_t()> rootkit_findings;
  std::function<std::uint64_t(const policy::AgentPolicy&)> sca_checks;
};
OneShotPassServices default_one_shot_pass_services();

// "/etc/tarvexo/agent-policy.json" and "/etc/tarvexo/siem-state.json": fixed, never
// moved by the directory settings.
std::filesystem::path one_shot_policy_path();
std::filesystem::path one_shot_siem_state_path();

// The policy in the file; the default policy when the file cannot be read or is not a
// policy document.
policy::AgentPolicy load_one_shot_policy(const std::filesystem::path& path);

// One pass, synchronous: run it on the blocking pool. The rootkit check runs only
// when the policy asks for it.
OneShotCounts count_one_shot_collection(const policy::AgentPolicy& policy,
                                        const std::filesystem::path& siem_state_file,
                                        const OneShotPassServices& services);

// The summary as one compact JSON line, with its line break.
std::string one_shot_summary_line(std::string_view device_id, AgentMode mode, const OneShotCounts& counts);

}  // namespace tarvexo::agent
