#pragma once
// Sigma conditions: the boolean expression over a rule's named selections, parsed
// once when the rule is compiled and walked for every event.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "siem/sigma/sigma_selection.hpp"

namespace tarvexo::siem::sigma {

// Deepest nesting a condition may have: each parenthesis, "not", and each run of
// "and" or "or" counts one level, however many terms the run joins. Parsing,
// evaluation and freeing recurse per level, never per term, so long flat keyword
// chains stay cheap on the stack.
inline constexpr std::size_t kMaxSigmaConditionDepth = 100;

enum class SigmaNode { AllOf, CountOf, Selection, Not, And, Or };

struct SigmaCondition {
  SigmaNode node = SigmaNode::Selection;
  std::string name;         // Selection: the name; AllOf, CountOf: the name pattern
  std::uint64_t count = 0;  // CountOf
  // Not: the one negated sub-tree. And, Or: two or more terms, joined left to
  // right (a chain "a and b and c" is one node of three terms).
  std::vector<std::unique_ptr<SigmaCondition>> terms;
  // The selections the name picks, bound to the rule's own selections once it is
  // compiled (a rule is moved, never copied, so they stay valid).
  std::vector<const SigmaSelection*> picked;
};

using SigmaSelections = std::map<std::string, SigmaSelection>;

std::vector<std::string> tokenize_sigma_condition(std::string_view text);

struct ParsedSigmaCondition {
  std::unique_ptr<SigmaCondition> condition;
  std::size_t position = 0;
};
Result<ParsedSigmaCondition> parse_sigma_condition(const std::vector<std::string>& tokens, std::size_t position);

// Selection names and name patterns in tree order, left before right.
std::vector<std::string> sigma_condition_names(const SigmaCondition& condition);

// Binds every node to the selections its name picks.
void bind_sigma_condition(SigmaCondition& condition, const SigmaSelections& selections);

// What one event gave for the selections of one rule, so that a selection the
// condition names more than once is matched once.
class SigmaSelectionMemo {
 public:
  // Forgets everything: the next rule, or the next event, with this many selections.
  void reset(std::size_t selections) { results_.assign(selections, Outcome::unknown); }
  bool holds(const SigmaSelection& selection, const SigmaEvent& event);

 private:
  enum class Outcome : std::uint8_t { unknown, no, yes };
  std::vector<Outcome> results_;
};

// Short-circuit evaluation of a bound tree.
bool match_sigma_condition(const SigmaCondition& condition, const SigmaEvent& event);
// The same, each selection matched at most once between two resets of the memo.
bool match_sigma_condition(const SigmaCondition& condition, const SigmaEvent& event, SigmaSelectionMemo& memo);

}  // namespace tarvexo::siem::sigma
