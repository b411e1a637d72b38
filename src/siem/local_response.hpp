#pragma once
// Local active-response decisions: the policy's local response rules applied to the
// events of a detection cycle. Each rule names a trigger rule code, a count within a
// window and an action against the events' target (an address, a process, a file,
// the host or an account). Deciding is kept apart from acting: the decisions go to
// the local active-response runner, which carries them out.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detection/security_event.hpp"
#include "siem/siem_settings.hpp"

namespace tarvexo::siem {

// Only the first rules of the policy's list are looked at.
inline constexpr std::size_t kMaxLocalResponseRules = 15;
// Past this many (rule, target) counters all of them are forgotten at once.
inline constexpr std::size_t kMaxLocalResponseCounters = 1024;

// One action chosen by a local response rule.
struct ActiveResponseDecision {
  // The rule's id, trimmed.
  std::string rule_id;
  // The rule's trigger rule code, trimmed.
  std::string trigger;
  // "block_ip", "kill_process", "quarantine_file", "isolate_network" or
  // "disable_local_user".
  std::string action;
  // An address, a process id in decimal, a file path, "host" or an account name.
  std::string target;
  // The rule's ttl_secs, unchanged.
  std::optional<std::uint64_t> ttl_secs;
  bool operator==(const ActiveResponseDecision&) const = default;
};

// What the decisions remember from one detection cycle to the next: recent matches
// and quiet periods by (rule id, target). In memory only, one per portal session;
// the caller holds it locked during a call.
struct LocalResponseState {
  struct Match {
    std::uint64_t at = 0;
    std::uint32_t weight = 1;
    bool operator==(const Match&) const = default;
  };
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<Match>> counters;
  // The Unix time until which a (rule id, target) pair is quiet.
  std::map<Key, std::uint64_t> cooldowns;
  bool operator==(const LocalResponseState&) const = default;
};

// Applies the rules to the events at `now` (Unix seconds); the decisions in rule
// order and, within a rule, in event order. Never fails.
std::vector<ActiveResponseDecision> decide_local_active_responses(
    LocalResponseState& state, const std::vector<LocalActiveResponse>& rules,
    const std::vector<detection::SecurityEvent>& events, std::int64_t now);

}  // namespace tarvexo::siem
