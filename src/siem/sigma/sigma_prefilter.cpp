#include "siem/sigma/sigma_prefilter.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace tarvexo::siem::sigma {
namespace {

using Clause = std::vector<std::string>;

// The texts every match of a pattern holds, cut at line feeds: a keyword is searched
// in all values joined by line feeds, and a piece without one lies inside one value.
std::vector<std::string> pattern_texts(const SigmaPattern& pattern) {
  std::vector<std::string> texts;
  for (const std::string& run : sigma_pattern_literals(pattern)) {
    std::string_view rest = run;
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      if (feed != 0) texts.emplace_back(rest.substr(0, feed));
      if (feed == std::string_view::npos) break;
      rest.remove_prefix(feed + 1);
    }
  }
  return texts;
}

// The longest text a pattern needs; empty when it needs none.
std::string longest_text(const SigmaPattern& pattern) {
  std::string best;
  for (std::string& text : pattern_texts(pattern)) {
    if (text.size() > best.size()) best = std::move(text);
  }
  return best;
}

std::string matcher_text(const SigmaValueMatcher& matcher) {
  if (const auto* p = std::get_if<SigmaValueMatcher::Pattern>(&matcher.kind)) return longest_text(p->pattern);
  if (const auto* ps = std::get_if<SigmaValueMatcher::PrefixSuffix>(&matcher.kind)) {
    std::string prefix = longest_text(ps->patterns->prefix);
    std::string suffix = longest_text(ps->patterns->suffix);
    return prefix.size() >= suffix.size() ? prefix : suffix;
  }
  return {};
}

void tidy(Clause& clause) {
  std::ranges::sort(clause);
  const auto [first, last] = std::ranges::unique(clause);
  clause.erase(first, last);
}

// One of several items must hold: each gives a text, and the clause is all of them;
// an item without a text leaves nothing needed.
template <class Items, class TextOf>
SigmaNeed one_text_of(const Items& items, TextOf text_of) {
  Clause clause;
  for (const auto& item : items) {
    std::string text = text_of(item);
    if (text.empty()) return {};
    clause.push_back(std::move(text));
  }
  if (clause.empty()) return {};
  tidy(clause);
  return SigmaNeed{{std::move(clause)}};
}

SigmaNeed all_of(std::vector<SigmaNeed> needs) {
  SigmaNeed out;
  for (SigmaNeed& need : needs) std::ranges::move(need.clauses, std::back_inserter(out.clauses));
  std::ranges::sort(out.clauses);
  const auto [first, last] = std::ranges::unique(out.clauses);
  out.clauses.erase(first, last);
  return out;
}

// The clause that rules out most: its shortest text longest, then the fewest texts.
const Clause& most_telling(const std::vector<Clause>& clauses) {
  const auto shortest = [](const Clause& clause) {
    std::size_t size = std::numeric_limits<std::size_t>::max();
    for (const std::string& text : clause) size = std::min(size, text.size());
    return size;
  };
  return *std::ranges::max_element(clauses, [&](const Clause& a, const Clause& b) {
    const std::size_t sa = shortest(a);
    const std::size_t sb = shortest(b);
    return sa != sb ? sa < sb : a.size() > b.size();
  });
}

// One of several needs must be met: one clause of each, joined into one.
SigmaNeed any_of(std::vector<SigmaNeed> needs) {
  if (needs.size() == 1) return std::move(needs.front());
  if (needs.empty()) return {};
  Clause joined;
  for (const SigmaNeed& need : needs) {
    if (need.clauses.empty()) return {};
    const Clause& clause = most_telling(need.clauses);
    joined.insert(joined.end(), clause.begin(), clause.end());
  }
  tidy(joined);
  return SigmaNeed{{std::move(joined)}};
}

SigmaNeed variant_list_need(const SigmaVariantList& variants) { return one_text_of(variants, matcher_text); }

SigmaNeed field_need(const SigmaFieldMatcher& matcher) {
  if (matcher.all) {
    std::vector<SigmaNeed> needs;
    for (const SigmaVariantList& value : matcher.values) needs.push_back(variant_list_need(value));
    return all_of(std::move(needs));
  }
  // Any one value, any one of its variants.
  Clause clause;
  for (const SigmaVariantList& value : matcher.values) {
    SigmaNeed need = variant_list_need(value);
    if (need.clauses.empty()) return {};
    std::ranges::move(need.clauses.front(), std::back_inserter(clause));
  }
  if (clause.empty()) return {};
  tidy(clause);
  return SigmaNeed{{std::move(clause)}};
}

SigmaNeed map_need(const std::vector<SigmaFieldMatcher>& map) {
  std::vector<SigmaNeed> needs;
  for (const SigmaFieldMatcher& matcher : map) needs.push_back(field_need(matcher));
  return all_of(std::move(needs));
}

template <class Items, class NeedOf>
std::vector<SigmaNeed> needs_of(const Items& items, NeedOf need_of) {
  std::vector<SigmaNeed> needs;
  for (const auto& item : items) needs.push_back(need_of(item));
  return needs;
}

// --- the automaton ------------------------------------------------------------------

// How often a byte turns up in log text: blanks everywhere, letters and digits often,
// the rest less.
int byte_rarity(unsigned char b) {
  if (b == ' ' || b == '\t') return 1;
  if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return 3;
  return 6;
}

// Where the rarest window of `length` bytes starts (the earliest among equals).
std::size_t rarest_window(std::string_view text, std::size_t length) {
  std::size_t best = 0;
  int best_rarity = -1;
  for (std::size_t at = 0; at + length <= text.size(); ++at) {
    const std::string_view window = text.substr(at, length);
    int rarity = 0;
    for (std::size_t j = 0; j < window.size(); ++j) {
      const bool repeated = window.substr(0, j).find(window[j]) != std::string_view::npos;
      rarity += repeated ? 1 : byte_rarity(static_cast<unsigned char>(window[j]));
    }
    if (rarity > best_rarity) {
      best = at;
      best_rarity = rarity;
    }
  }
  return best;
}

struct TrieNode {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // sorted by byte
  std::vector<SigmaLiteralIndex::AtomPlace> places;
};

std::uint32_t child_of(const TrieNode& node, std::uint8_t b) {
  const auto found = std::ranges::lower_bound(node.children, b, {}, &std::pair<std::uint8_t, std::uint32_t>::first);
  return found != node.children.end() && found->first == b ? found->second : 0;
}

std::uint32_t add_atom(std::vector<TrieNode>& trie, std::string_view atom) {
  std::uint32_t state = 0;
  for (const char c : atom) {
    const auto b = static_cast<std::uint8_t>(c);
    std::uint32_t next = child_of(trie[state], b);
    if (next == 0) {
      next = static_cast<std::uint32_t>(trie.size());
      auto& children = trie[state].children;
      const auto at = std::ranges::lower_bound(children, b, {}, &std::pair<std::uint8_t, std::uint32_t>::first);
      children.insert(at, {b, next});
      trie.emplace_back();
    }
    state = next;
  }
  return state;
}

void build_automaton(SigmaLiteralIndex& index, std::vector<TrieNode> trie) {
  const std::size_t states = trie.size();
  index.failure.assign(states, 0);
  index.output_link.assign(states, 0);
  std::deque<std::uint32_t> queue;
  for (const auto& [b, child] : trie[0].children) {
    index.start[b] = child;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    const std::uint32_t state = queue.front();
    queue.pop_front();
    for (const auto& [b, child] : trie[state].children) {
      std::uint32_t fallback = index.failure[state];
      while (fallback != 0 && child_of(trie[fallback], b) == 0) fallback = index.failure[fallback];
      const std::uint32_t target = fallback == 0 ? index.start[b] : child_of(trie[fallback], b);
      index.failure[child] = target;
      index.output_link[child] = trie[target].places.empty() ? index.output_link[target] : target;
      queue.push_back(child);
    }
  }
  index.edges_of.reserve(states + 1);
  index.places_of.reserve(states + 1);
  for (TrieNode& node : trie) {
    index.edges_of.push_back(static_cast<std::uint32_t>(index.edge_bytes.size()));
    index.places_of.push_back(static_cast<std::uint32_t>(index.places.size()));
    for (const auto& [b, child] : node.children) {
      index.edge_bytes.push_back(b);
      index.edge_targets.push_back(child);
    }
    index.places.insert(index.places.end(), node.places.begin(), node.places.end());
    node = TrieNode{};
  }
  index.edges_of.push_back(static_cast<std::uint32_t>(index.edge_bytes.size()));
  index.places_of.push_back(static_cast<std::uint32_t>(index.places.size()));
}

std::uint32_t step(const SigmaLiteralIndex& index, std::uint32_t state, std::uint8_t b) {
  while (state != 0) {
    const auto first = index.edge_bytes.begin() + index.edges_of[state];
    const auto last = index.edge_bytes.begin() + index.edges_of[state + 1];
    const auto found = std::lower_bound(first, last, b);
    if (found != last && *found == b) {
      return index.edge_targets[static_cast<std::size_t>(found - index.edge_bytes.begin())];
    }
    state = index.failure[state];
  }
  return index.start[b];
}

}  // namespace

SigmaNeed sigma_selection_need(const SigmaSelection& selection) {
  if (selection.kind == SigmaSelection::Kind::keywords) {
    return one_text_of(selection.keyword_patterns, [](const SigmaPattern& p) { return longest_text(p); });
  }
  return any_of(needs_of(selection.maps, map_need));
}

SigmaNeed sigma_condition_need(const SigmaCondition& condition) {
  const auto term_need = [](const auto& term) { return sigma_condition_need(*term); };
  const auto picked_need = [](const SigmaSelection* s) { return sigma_selection_need(*s); };
  switch (condition.node) {
    case SigmaNode::Selection:
      return condition.picked.empty() ? SigmaNeed{} : sigma_selection_need(*condition.picked.front());
    case SigmaNode::Not: return {};
    case SigmaNode::And: return all_of(needs_of(condition.terms, term_need));
    case SigmaNode::Or: return any_of(needs_of(condition.terms, term_need));
    case SigmaNode::AllOf:
      return condition.picked.empty() ? SigmaNeed{} : all_of(needs_of(condition.picked, picked_need));
    case SigmaNode::CountOf:
      return condition.count == 0 ? SigmaNeed{} : any_of(needs_of(condition.picked, picked_need));
  }
  return {};
}

SigmaLiteralIndex build_sigma_literal_index(std::span<const SigmaNeed> needs) {
  SigmaLiteralIndex index;
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  std::vector<std::vector<std::uint32_t>> clauses_of_literal;
  // Reserved in full: the map's keys view the kept texts, which must not move.
  index.literals.reserve([&] {
    std::size_t count = 0;
    for (const SigmaNeed& need : needs) {
      for (const Clause& clause : need.clauses) count += clause.size();
    }
    return count;
  }());
  for (const SigmaNeed& need : needs) {
    const auto rule = static_cast<std::uint32_t>(index.rule_clauses.size());
    index.rule_clauses.push_back(static_cast<std::uint32_t>(need.clauses.size()));
    for (const Clause& clause : need.clauses) {
      const auto clause_number = static_cast<std::uint32_t>(index.clause_rule.size());
      index.clause_rule.push_back(rule);
      for (const std::string& text : clause) {
        auto at = numbers.find(text);
        if (at == numbers.end()) {
          index.literals.push_back(text);
          at = numbers.emplace(index.literals.back(), static_cast<std::uint32_t>(index.literals.size() - 1)).first;
          clauses_of_literal.emplace_back();
        }
        clauses_of_literal[at->second].push_back(clause_number);
      }
    }
  }
  for (const auto& clauses : clauses_of_literal) {
    index.clauses_of.push_back(static_cast<std::uint32_t>(index.literal_clauses.size()));
    index.literal_clauses.insert(index.literal_clauses.end(), clauses.begin(), clauses.end());
  }
  index.clauses_of.push_back(static_cast<std::uint32_t>(index.literal_clauses.size()));

  std::vector<TrieNode> trie(1);
  for (std::size_t i = 0; i < index.literals.size(); ++i) {
    const std::string_view text = index.literals[i];
    const std::size_t length = std::min(text.size(), kMaxSigmaAtomBytes);
    const std::size_t at = rarest_window(text, length);
    const std::uint32_t state = add_atom(trie, text.substr(at, length));
    trie[state].places.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(at + length)});
  }
  build_automaton(index, std::move(trie));
  return index;
}

void SigmaCandidates::find(const SigmaLiteralIndex& index, const SigmaEvent& event) {
  if (literal_seen_.size() != index.literals.size() || clause_seen_.size() != index.clause_rule.size() ||
      rule_seen_.size() != index.rule_clauses.size()) {
    literal_seen_.assign(index.literals.size(), 0);
    clause_seen_.assign(index.clause_rule.size(), 0);
    rule_seen_.assign(index.rule_clauses.size(), 0);
    rule_fulfilled_.assign(index.rule_clauses.size(), 0);
    generation_ = 0;
  }
  if (++generation_ == 0) {
    std::ranges::fill(literal_seen_, 0);
    std::ranges::fill(clause_seen_, 0);
    std::ranges::fill(rule_seen_, 0);
    generation_ = 1;
  }
  if (index.literals.empty()) return;
  for (const SigmaEvent::Value& value : event.values()) {
    if (!value.repeats) scan(index, value.folded);
  }
}

void SigmaCandidates::scan(const SigmaLiteralIndex& index, std::string_view text) {
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    state = step(index, state, static_cast<std::uint8_t>(text[i]));
    for (std::uint32_t s = state; s != 0; s = index.output_link[s]) {
      for (std::uint32_t p = index.places_of[s]; p < index.places_of[s + 1]; ++p) {
        const SigmaLiteralIndex::AtomPlace& place = index.places[p];
        if (literal_seen_[place.literal] == generation_ || i + 1 < place.end) continue;
        const std::string& literal = index.literals[place.literal];
        const std::size_t begin = i + 1 - place.end;
        if (text.substr(begin, literal.size()) == literal) found(index, place.literal);
      }
    }
  }
}

void SigmaCandidates::found(const SigmaLiteralIndex& index, std::uint32_t literal) {
  literal_seen_[literal] = generation_;
  for (std::uint32_t c = index.clauses_of[literal]; c < index.clauses_of[literal + 1]; ++c) {
    const std::uint32_t clause = index.literal_clauses[c];
    if (clause_seen_[clause] == generation_) continue;
    clause_seen_[clause] = generation_;
    const std::uint32_t rule = index.clause_rule[clause];
    if (rule_seen_[rule] != generation_) {
      rule_seen_[rule] = generation_;
      rule_fulfilled_[rule] = 0;
    }
    ++rule_fulfilled_[rule];
  }
}

}  // namespace tarvexo::siem::sigma
