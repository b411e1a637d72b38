#include "siem/auth_failures.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "foundation/text.hpp"

namespace tarvexo::siem {
namespace {

constexpr std::string_view kAuthFailedCode = "auth_failed";
constexpr std::string_view kUnknownOrigin = "bilinmeyen kaynak";

using GroupKey = std::tuple<std::string, std::string, std::uint32_t>;

GroupKey group_key(const detection::SecurityEvent& event) {
  return {ascii_lowercase(event.source_ip.value_or("")), ascii_lowercase(event.username.value_or("")),
          event.logon_type.value_or(0)};
}

std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return b > kMax - a ? kMax : a + b;
}

std::string origin_text(const detection::SecurityEvent& event) {
  if (event.source_ip && event.username) return *event.source_ip + " (" + *event.username + ")";
  if (event.source_ip) return *event.source_ip;
  if (event.username) return *event.username;
  return std::string(kUnknownOrigin);
}

void merge_into(detection::SecurityEvent& group, const detection::SecurityEvent& event) {
  const std::uint32_t count = saturating_sum(group.count.value_or(1), event.count.value_or(1));
  group.count = count;
  if (event.occurred_at) group.occurred_at = event.occurred_at;
  if (!group.workstation) group.workstation = event.workstation;
  if (event.sub_status) group.sub_status = event.sub_status;
  const std::string workstation = group.workstation ? " [" + *group.workstation + "]" : "";
  group.summary = detection::event_summary(std::to_string(count) + " başarısız oturum açma denemesi: " + origin_text(group) + workstation);
}

}  // namespace

std::vector<detection::SecurityEvent> aggregate_auth_failures(std::vector<detection::SecurityEvent> events) {
  std::map<GroupKey, detection::SecurityEvent> groups;
  std::vector<detection::SecurityEvent> others;
  for (auto& event : events) {
    if (event.rule_code != kAuthFailedCode) {
      others.push_back(std::move(event));
      continue;
    }
    GroupKey key = group_key(event);
    if (auto found = groups.find(key); found != groups.end()) {
      merge_into(found->second, event);
    } else {
      groups.emplace(std::move(key), std::move(event));
    }
  }
  std::vector<detection::SecurityEvent> out;
  out.reserve(std::min(kMaxPassEvents, groups.size() + others.size()));
  for (auto& [key, event] : groups) {
    if (out.size() == kMaxPassEvents) return out;
    out.push_back(std::move(event));
  }
  for (auto& event : others) {
    if (out.size() == kMaxPassEvents) break;
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace tarvexo::siem
