#include "delivery/metering.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "foundation/text.hpp"

namespace tarvexo::delivery {
namespace {

// Lock order: a leaf; nothing else is locked while it is held.
struct MeteringRules {
  std::shared_mutex mutex;
  std::vector<std::string> names;
};

MeteringRules& metering_rule_store() {
  static MeteringRules store;
  return store;
}

bool is_rule_name_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

std::optional<std::string> usable_rule_name(std::string_view entry) {
  std::string_view name = trim(entry);
  if (name.size() < kMinMeteringRuleBytes || name.size() > kMaxMeteringRuleBytes)
    return std::nullopt;
  if (name.starts_with('-') || !std::ranges::all_of(name, is_rule_name_char)) return std::nullopt;
  return ascii_lowercase(name);
}

}  // namespace

void set_metering_rules(const std::vector<std::string>& rules) {
  std::vector<std::string> accepted;
  const std::size_t looked_at = std::min(rules.size(), kMaxMeteringRuleEntries);
  for (std::size_t i = 0; i < looked_at; ++i) {
    auto name = usable_rule_name(rules[i]);
    if (name && std::ranges::find(accepted, *name) == accepted.end()) {
      accepted.push_back(std::move(*name));
    }
  }
  auto& store = metering_rule_store();
  std::unique_lock lock(store.mutex);
  store.names = std::move(accepted);
}

std::vector<std::string> metering_rules() {
  auto& store = metering_rule_store();
  std::shared_lock lock(store.mutex);
  return store.names;
}

}  // namespace tarvexo::delivery
