#pragma once
// The policy's Sigma rules: compiled once per policy into a shared read-only list,
// and evaluated on the field map of one event.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "detection/security_event.hpp"
#include "siem/siem_settings.hpp"
#include "siem/sigma/sigma_condition.hpp"
#include "siem/sigma/sigma_prefilter.hpp"
#include "siem/sigma/sigma_selection.hpp"

namespace tarvexo::siem::sigma {

inline constexpr std::string_view kSigmaLogTarget = "tarvexo_core::siem";
// Rules of one policy that are ever compiled (the policy loader cuts the list too).
inline constexpr std::size_t kMaxCompiledSigmaRules = 200;
// Events one field map can give.
inline constexpr std::size_t kMaxSigmaMatchesPerEvent = 3;

// One compiled rule; immutable once compiled. Its condition points into its own
// selections, so a rule is moved, never copied.
struct SigmaRule {
  std::unique_ptr<const SigmaCondition> condition;
  std::string title;
  std::string level;
  std::string product;
  std::vector<std::string> mitre_ids;
  std::vector<std::uint32_t> event_ids;
  std::optional<std::string> channel;
  SigmaSelections selections;
};

// The compiled rules of one policy, in policy order, with the index of the texts
// their conditions need.
struct SigmaRuleSet {
  std::vector<SigmaRule> rules;
  SigmaLiteralIndex literals;
};

SigmaRuleSet make_sigma_rule_set(std::vector<SigmaRule> rules);

using SigmaRuleList = std::shared_ptr<const SigmaRuleSet>;

// What the caller knows of the event beside its fields.
struct SigmaEventContext {
  // 0: none.
  std::uint32_t event_id = 0;
  std::optional<std::string> channel;
  std::optional<std::string> occurred_at;
};

Result<SigmaRule> compile_sigma_rule(const json::Value& document);
// Accepted event ids of a category for a product (empty: no filter).
Result<std::vector<std::uint32_t>> map_sigma_category(std::string_view category, std::string_view product);
Result<std::optional<std::string>> map_sigma_service(std::string_view service, std::string_view category);
std::vector<std::string> mitre_id_from_tags(const json::Value& tags);

// "{version}:{count}", or "anon:{count}:{16 hex}" of the rules' compact JSON digest
// when the policy version is blank.
std::string sigma_cache_key(std::string_view policy_version, const SigmaRuleDocuments& documents);

// The compiled list of the policy's rule documents (rules that do not compile left
// out and logged), taken from the process-wide cache while the policy's rules are the
// same. Never null. Safe from any thread.
SigmaRuleList compiled_sigma_rules(std::string_view policy_version, const SigmaRuleDocuments& documents);

// The "sigma_match" event of `rule` when its gates pass and its condition holds.
std::optional<detection::SecurityEvent> evaluate_sigma_rule(const SigmaRule& rule, const SigmaEvent& event,
                                                 const SigmaEventContext& context);
std::optional<detection::SecurityEvent> evaluate_sigma_rule(const SigmaRule& rule, const SigmaFieldMap& fields,
                                                 const SigmaEventContext& context);

// The events of the first rules that match, in rule order; stops at
// kMaxSigmaMatchesPerEvent without evaluating later rules. Every rule is evaluated
// in full, one after the other: the plain walk that SigmaMatcher gives the same
// events as.
std::vector<detection::SecurityEvent> match_sigma_rules(const std::vector<SigmaRule>& rules, const SigmaFieldMap& fields,
                                             const SigmaEventContext& context);
std::vector<detection::SecurityEvent> match_sigma_rules(const std::vector<SigmaRule>& rules, const SigmaEvent& event,
                                             const SigmaEventContext& context);

// The same walk over a run of events, each rule skipped where the event lacks the
// texts its condition needs, and each selection matched once per rule and event.
// Used by one thread at a time; keeps the rule set alive.
class SigmaMatcher {
 public:
  explicit SigmaMatcher(SigmaRuleList rules);
  const SigmaRuleSet& rules() const { return *rules_; }
  std::vector<detection::SecurityEvent> match(const SigmaEvent& event, const SigmaEventContext& context);

 private:
  SigmaRuleList rules_;
  SigmaCandidates candidates_;
  SigmaSelectionMemo memo_;
};

}  // namespace tarvexo::siem::sigma
