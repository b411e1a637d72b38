#include "siem/sigma/sigma_condition.hpp"

#include <algorithm>
#include <utility>

#include "foundation/text.hpp"

namespace tarvexo::siem::sigma {
namespace {

struct Subtree {
  std::unique_ptr<SigmaCondition> condition;
  std::size_t height = 0;  // levels below and including this node
};

// Recursive descent; `depth` counts the levels already open above the expression.
class ConditionParser {
 public:
  explicit ConditionParser(const std::vector<std::string>& tokens, std::size_t position)
      : tokens_(tokens), position_(position) {}

  Result<Subtree> parse_or(std::size_t depth) { return parse_chain(depth, "or", SigmaNode::Or); }
  std::size_t position() const { return position_; }

 private:
  Result<Subtree> parse_and(std::size_t depth) { return parse_chain(depth, "and", SigmaNode::And); }

  // One node holds the whole run of `word`, so a chain counts one level of
  // nesting however long it is; the first term is parsed before it is known
  // whether a node will hold it, and checked against the cap once one does.
  Result<Subtree> parse_chain(std::size_t depth, std::string_view word, SigmaNode node) {
    auto first = node == SigmaNode::Or ? parse_and(depth) : parse_primary(depth);
    if (!first) return first;
    if (position_ >= tokens_.size() || tokens_[position_] != word) return first;
    if (depth + first->height + 1 > kMaxSigmaConditionDepth) return fail("condition too deep");
    auto combined = std::make_unique<SigmaCondition>();
    combined->node = node;
    std::size_t height = first->height + 1;
    combined->terms.push_back(std::move(first->condition));
    while (position_ < tokens_.size() && tokens_[position_] == word) {
      ++position_;
      auto next = node == SigmaNode::Or ? parse_and(depth + 1) : parse_primary(depth + 1);
      if (!next) return next;
      height = std::max(height, next->height + 1);
      if (depth + height > kMaxSigmaConditionDepth) return fail("condition too deep");
      combined->terms.push_back(std::move(next->condition));
    }
    return Subtree{std::move(combined), height};
  }

  Result<Subtree> of_target(SigmaNode node, std::uint64_t count) {
    if (position_ >= tokens_.size() || tokens_[position_] != "of") return fail("expected 'of'");
    ++position_;
    if (position_ >= tokens_.size()) return fail("missing of-target");
    auto condition = std::make_unique<SigmaCondition>();
    condition->node = node;
    condition->count = count;
    condition->name = tokens_[position_++];
    return Subtree{std::move(condition), 0};
  }

  Result<Subtree> parse_primary(std::size_t depth) {
    if (position_ >= tokens_.size()) return fail("condition ends early");
    const std::string& token = tokens_[position_];
    if (token == "not" || token == "(") {
      if (depth + 1 > kMaxSigmaConditionDepth) return fail("condition too deep");
      ++position_;
      if (token == "not") {
        auto inner = parse_primary(depth + 1);
        if (!inner) return inner;
        auto negation = std::make_unique<SigmaCondition>();
        negation->node = SigmaNode::Not;
        negation->terms.push_back(std::move(inner->condition));
        return Subtree{std::move(negation), inner->height + 1};
      }
      auto inner = parse_or(depth + 1);
      if (!inner) return inner;
      if (position_ >= tokens_.size() || tokens_[position_] != ")") return fail("missing )");
      ++position_;
      return Subtree{std::move(inner->condition), inner->height + 1};
    }
    if (token == "all") {
      ++position_;
      return of_target(SigmaNode::AllOf, 0);
    }
    if (std::ranges::all_of(token, is_ascii_digit)) {
      const auto count = parse_unsigned_decimal<std::uint64_t>(token);
      if (!count) return fail("bad N of");
      ++position_;
      return of_target(SigmaNode::CountOf, *count);
    }
    if (token == ")" || token == "or" || token == "of" || token == "and") {
      return fail(std::string("unexpected ").append(token));
    }
    auto selection = std::make_unique<SigmaCondition>();
    selection->name = token;
    ++position_;
    return Subtree{std::move(selection), 0};
  }

  const std::vector<std::string>& tokens_;
  std::size_t position_;
};

void collect_names(const SigmaCondition& condition, std::vector<std::string>& names) {
  switch (condition.node) {
    case SigmaNode::AllOf:
    case SigmaNode::CountOf:
    case SigmaNode::Selection: names.push_back(condition.name); return;
    case SigmaNode::Not:
    case SigmaNode::And:
    case SigmaNode::Or:
      for (const auto& term : condition.terms) collect_names(*term, names);
      return;
  }
}

}  // namespace

std::vector<std::string> tokenize_sigma_condition(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
  std::vector<std::string> tokens;
  std::string current;
  const auto finish = [&] {
    if (!current.empty()) tokens.push_back(ascii_lowercase(std::exchange(current, {})));
  };
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t length = 0;
    const char32_t c = decode_scalar(std::string_view(valid).substr(i), length);
    if (c == U'(' || c == U')') {
      finish();
      tokens.emplace_back(1, static_cast<char>(c));
    } else if (is_white_space_scalar(c)) {
      finish();
    } else {
      current.append(valid, i, length);
    }
    i += length;
  }
  finish();
  return tokens;
}

Result<ParsedSigmaCondition> parse_sigma_condition(const std::vector<std::string>& tokens, std::size_t position) {
  ConditionParser parser(tokens, position);
  auto tree = parser.parse_or(0);
  if (!tree) return fail(std::move(tree.error()));
  return ParsedSigmaCondition{std::move(tree->condition), parser.position()};
}

std::vector<std::string> sigma_condition_names(const SigmaCondition& condition) {
  std::vector<std::string> names;
  collect_names(condition, names);
  return names;
}

void bind_sigma_condition(SigmaCondition& condition, const SigmaSelections& selections) {
  condition.picked.clear();
  switch (condition.node) {
    case SigmaNode::Selection:
      if (const auto found = selections.find(condition.name); found != selections.end()) {
        condition.picked.push_back(&found->second);
      }
      return;
    case SigmaNode::AllOf:
    case SigmaNode::CountOf:
      for (const auto& [name, selection] : selections) {
        if (condition.name == "them" || wildcard_match(condition.name, name, false)) {
          condition.picked.push_back(&selection);
        }
      }
      return;
    case SigmaNode::Not:
    case SigmaNode::And:
    case SigmaNode::Or:
      for (const auto& term : condition.terms) bind_sigma_condition(*term, selections);
      return;
  }
}

namespace {

template <class Holds>
bool match_condition(const SigmaCondition& condition, Holds& holds) {
  switch (condition.node) {
    case SigmaNode::Selection: return !condition.picked.empty() && holds(*condition.picked.front());
    case SigmaNode::Not: return !match_condition(*condition.terms.front(), holds);
    case SigmaNode::And:
      return std::ranges::all_of(condition.terms, [&](const auto& term) { return match_condition(*term, holds); });
    case SigmaNode::Or:
      return std::ranges::any_of(condition.terms, [&](const auto& term) { return match_condition(*term, holds); });
    case SigmaNode::AllOf:
    case SigmaNode::CountOf: {
      const auto holding = static_cast<std::uint64_t>(
          std::ranges::count_if(condition.picked, [&](const SigmaSelection* s) { return holds(*s); }));
      if (condition.node == SigmaNode::AllOf) return !condition.picked.empty() && holding == condition.picked.size();
      if (holding < condition.count) return false;
      return condition.count >= 1 || holding == 0;
    }
  }
  return false;
}

}  // namespace

bool SigmaSelectionMemo::holds(const SigmaSelection& selection, const SigmaEvent& event) {
  if (selection.number >= results_.size()) return match_sigma_selection(selection, event);
  Outcome& result = results_[selection.number];
  if (result == Outcome::unknown) result = match_sigma_selection(selection, event) ? Outcome::yes : Outcome::no;
  return result == Outcome::yes;
}

bool match_sigma_condition(const SigmaCondition& condition, const SigmaEvent& event) {
  const auto holds = [&](const SigmaSelection& selection) { return match_sigma_selection(selection, event); };
  return match_condition(condition, holds);
}

bool match_sigma_condition(const SigmaCondition& condition, const SigmaEvent& event, SigmaSelectionMemo& memo) {
  const auto holds = [&](const SigmaSelection& selection) { return memo.holds(selection, event); };
  return match_condition(condition, holds);
}

}  // namespace tarvexo::siem::sigma
