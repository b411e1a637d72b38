#pragma once
// The literal texts a rule's condition needs, and one search over an event that
// finds the needed texts of every rule of a list at once, so that a rule whose texts
// are missing is never matched. The search is an Aho-Corasick automaton over a short
// piece (atom) of each text; every place an atom is found is checked against its
// whole text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "siem/sigma/sigma_condition.hpp"
#include "siem/sigma/sigma_selection.hpp"

namespace tarvexo::siem::sigma {

// Atoms are at most this long: a longer one rarely tells more and grows the automaton.
inline constexpr std::size_t kMaxSigmaAtomBytes = 4;

// What an event needs for a condition to hold: every clause must have at least one
// of its texts (ASCII-lowercased) inside one value of the event, ASCII-lowercased.
// No clauses: nothing is needed (a `not`, a regular expression, a null value ...).
struct SigmaNeed {
  std::vector<std::vector<std::string>> clauses;
};

SigmaNeed sigma_selection_need(const SigmaSelection& selection);
// Of a bound condition. An `or` needs one of the texts of its terms; a term that
// needs nothing makes the `or` need nothing.
SigmaNeed sigma_condition_need(const SigmaCondition& condition);

// The needs of a rule list, built once with the list and read-only afterwards.
struct SigmaLiteralIndex {
  // Each text once.
  std::vector<std::string> literals;
  // Per text: the clauses it fulfils, from literal_clauses[clauses_of[i]] up to
  // clauses_of[i + 1].
  std::vector<std::uint32_t> clauses_of;
  std::vector<std::uint32_t> literal_clauses;
  // Per clause: its rule.
  std::vector<std::uint32_t> clause_rule;
  // Per rule: how many clauses it has (0: it is matched on every event).
  std::vector<std::uint32_t> rule_clauses;

  // Where an atom sits in its text.
  struct AtomPlace {
    std::uint32_t literal = 0;
    std::uint32_t end = 0;  // bytes of the text up to the atom's end
  };
  // The automaton: the start state's moves in full, the other states' moves sorted
  // by byte, edges[edges_of[s]] up to edges_of[s + 1]; a state's failure state; the
  // atoms ending in a state, places[places_of[s]] up to places_of[s + 1]; and the
  // nearest state along the failure states where atoms end (0: none).
  std::array<std::uint32_t, 256> start{};
  std::vector<std::uint32_t> edges_of;
  std::vector<std::uint8_t> edge_bytes;
  std::vector<std::uint32_t> edge_targets;
  std::vector<std::uint32_t> failure;
  std::vector<std::uint32_t> places_of;
  std::vector<AtomPlace> places;
  std::vector<std::uint32_t> output_link;
};

// One need per rule, in rule order.
SigmaLiteralIndex build_sigma_literal_index(std::span<const SigmaNeed> needs);

// Which rules of an index may hold for one event. Made once per run of events and
// used by one thread; each find() forgets the event before.
class SigmaCandidates {
 public:
  void find(const SigmaLiteralIndex& index, const SigmaEvent& event);
  bool may_hold(const SigmaLiteralIndex& index, std::size_t rule) const {
    const std::uint32_t needed = index.rule_clauses[rule];
    return needed == 0 || (rule_seen_[rule] == generation_ && rule_fulfilled_[rule] == needed);
  }

 private:
  void scan(const SigmaLiteralIndex& index, std::string_view text);
  void found(const SigmaLiteralIndex& index, std::uint32_t literal);

  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> literal_seen_;
  std::vector<std::uint32_t> clause_seen_;
  std::vector<std::uint32_t> rule_seen_;
  std::vector<std::uint32_t> rule_fulfilled_;
};

}  // namespace tarvexo::siem::sigma
