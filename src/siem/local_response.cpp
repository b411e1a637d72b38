#include "siem/local_response.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>
#include <system_error>

#include "foundation/ip_prefix.hpp"
#include "foundation/shared_checks.hpp"
#include "foundation/text.hpp"

namespace tarvexo::siem {
namespace {

constexpr std::uint64_t kMinWindowSecs = 5;
constexpr std::uint64_t kMaxWindowSecs = 3600;
constexpr std::uint64_t kMinQuietSecs = 60;
constexpr std::uint64_t kMinTtlHoldSecs = 30;
constexpr std::uint64_t kMaxHoldSecs = 86400;
constexpr std::uint32_t kMaxEventWeight = 500;
// Process ids below this belong to the system's own early processes.
constexpr std::uint32_t kMinKillablePid = 11;
constexpr std::size_t kMaxQuarantinePathBytes = 240;
constexpr std::array<std::string_view, 3> kProtectedAccounts = {"administrator", "system", "root"};

using Target = std::optional<std::string>;

bool is_refused_block_address(const IpAddress& address) {
  return is_unspecified_ip(address) || is_loopback_ip(address) || is_multicast_ip(address);
}

Target block_ip_target(const detection::SecurityEvent& event) {
  if (!event.source_ip) return std::nullopt;
  const std::string address(trim(*event.source_ip));
  const std::optional<IpAddress> read = read_ip_address(address);
  if (!read || is_refused_block_address(*read)) return std::nullopt;
  return address;
}

Target kill_process_target(const detection::SecurityEvent& event) {
  if (!event.pid || *event.pid < kMinKillablePid) return std::nullopt;
  if (static_cast<pid_t>(*event.pid) == ::getpid()) return std::nullopt;
  return std::to_string(*event.pid);
}

Target quarantine_file_target(const detection::SecurityEvent& event) {
  const auto& source = event.command_line ? event.command_line : event.process_name;
  if (!source) return std::nullopt;
  const std::string path(trim(*source));
  if (path.empty() || path.size() > kMaxQuarantinePathBytes) return std::nullopt;
  if (path.find('\0') != std::string::npos || path.find("..") != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

Target isolate_network_target(const detection::SecurityEvent&) { return std::string("host"); }

Target disable_local_user_target(const detection::SecurityEvent& event) {
  if (!event.username) return std::nullopt;
  const std::string name(trim(*event.username));
  if (!is_account_name_shape(name)) return std::nullopt;
  for (std::string_view protected_name : kProtectedAccounts) {
    if (equals_ignore_ascii_case(name, protected_name)) return std::nullopt;
  }
  return name;
}

struct TargetRule {
  std::string_view action;
  Target (*target)(const detection::SecurityEvent&);
};

constexpr std::array<TargetRule, 5> kTargetRules = {{
    {"block_ip", &block_ip_target},
    {"kill_process", &kill_process_target},
    {"quarantine_file", &quarantine_file_target},
    {"isolate_network", &isolate_network_target},
    {"disable_local_user", &disable_local_user_target},
}};

// The target finder of an action; none for an action that never decides anything.
Target (*target_finder(std::string_view action))(const detection::SecurityEvent&) {
  for (const auto& rule : kTargetRules) {
    if (rule.action == action) return rule.target;
  }
  return nullptr;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint32_t event_weight(const detection::SecurityEvent& event) {
  if (!event.count || *event.count == 0) return 1;
  return std::min(*event.count, kMaxEventWeight);
}

// Drops the matches that have left the window and adds this one; the weight sum.
std::uint32_t count_match(std::vector<LocalResponseState::Match>& matches, std::uint64_t now,
                          std::uint64_t window, std::uint32_t weight) {
  std::erase_if(matches, [&](const LocalResponseState::Match& match) {
    const std::uint64_t age = now > match.at ? now - match.at : 0;
    return age >= window;
  });
  matches.push_back({now, weight});
  std::uint64_t sum = 0;
  for (const auto& match : matches) sum += match.weight;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

struct RuleSettings {
  std::string id;
  std::string trigger;
  std::string action;
  std::uint32_t threshold = 1;
  std::uint64_t window = kMinWindowSecs;
  std::uint64_t hold = kMinQuietSecs;
};

std::optional<RuleSettings> rule_settings(const LocalActiveResponse& rule) {
  RuleSettings settings;
  settings.id = std::string(trim(rule.id));
  settings.trigger = std::string(trim(rule.trigger_rule_code));
  if (settings.id.empty() || settings.trigger.empty()) return std::nullopt;
  settings.action = ascii_lowercase(trim(rule.action));
  settings.threshold = std::max<std::uint32_t>(rule.min_count, 1);
  settings.window = std::clamp(rule.window_secs, kMinWindowSecs, kMaxWindowSecs);
  const std::uint64_t quiet = std::max(settings.window, kMinQuietSecs);
  settings.hold =
      std::min(rule.ttl_secs ? std::max(*rule.ttl_secs, kMinTtlHoldSecs) : quiet, kMaxHoldSecs);
  return settings;
}

}  // namespace

std::vector<ActiveResponseDecision> decide_local_active_responses(
    LocalResponseState& state, const std::vector<LocalActiveResponse>& rules,
    const std::vector<detection::SecurityEvent>& events, std::int64_t now_secs) {
  if (rules.empty() || events.empty()) return {};
  const std::uint64_t now = now_secs < 0 ? 0 : static_cast<std::uint64_t>(now_secs);

  std::erase_if(state.cooldowns, [&](const auto& entry) { return now >= entry.second; });
  if (state.counters.size() > kMaxLocalResponseCounters) state.counters.clear();

  std::vector<ActiveResponseDecision> decisions;
  const std::size_t rule_count = std::min(rules.size(), kMaxLocalResponseRules);
  for (std::size_t r = 0; r < rule_count; ++r) {
    auto settings = rule_settings(rules[r]);
    if (!settings) continue;
    auto find_target = target_finder(settings->action);
    if (find_target == nullptr) continue;
    for (const auto& event : events) {
      if (event.rule_code != settings->trigger) continue;
      Target target = find_target(event);
      if (!target) continue;
      LocalResponseState::Key key{settings->id, *target};
      if (auto quiet = state.cooldowns.find(key);
          quiet != state.cooldowns.end() && quiet->second > now) {
        continue;
      }
      auto& matches = state.counters[key];
      if (count_match(matches, now, settings->window, event_weight(event)) < settings->threshold) {
        continue;
      }
      matches.clear();
      state.cooldowns[key] = saturating_add(now, settings->hold);
      decisions.push_back(ActiveResponseDecision{settings->id, settings->trigger, settings->action,
                                                 std::move(*target), rules[r].ttl_secs});
    }
  }
  return decisions;
}

}  // namespace tarvexo::siem
