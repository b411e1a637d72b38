#pragma once
// The literal forms of a rule list's strings in one Aho-Corasick automaton, so that
// one pass over a buffer finds where every one of them occurs instead of one pass
// per string and form. Built once per rule list; read-only afterwards, so any number
// of scans may share it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "detection/yara/rules.hpp"
#include "detection/yara/string_matching.hpp"

namespace tarvexo::detection::yara {

// Hex strings whose leading exact bytes are shorter than this keep their own scan:
// a short atom occurs too often to save anything.
inline constexpr std::size_t kMinHexAtomBytes = 3;

enum class LiteralFormKind : std::uint8_t {
  text,      // a whole text form: every occurrence is a match
  hex_atom,  // the leading exact bytes of a hex string: each occurrence is a start to verify
};

struct LiteralForm {
  LiteralFormKind kind = LiteralFormKind::text;
  std::uint32_t length = 0;
  bool nocase = false;
  bool fullword = false;
};

// One automaton over bytes (case-folded for the nocase one): a dense transition table
// and, per state, the forms that end there.
struct LiteralAutomaton {
  std::vector<std::int32_t> next;                   // states x 256
  std::vector<std::vector<std::uint32_t>> outputs;  // per state, suffix outputs included
  bool empty() const { return outputs.size() <= 1; }
};

struct LiteralIndex {
  std::vector<LiteralForm> forms;
  // Per rule, per string: the forms searched for it in the order the string's own
  // search would take them; none when the string keeps its own scan.
  std::vector<std::vector<std::optional<std::vector<std::uint32_t>>>> forms_of;
  LiteralAutomaton exact;
  LiteralAutomaton folded;
};

// Start offsets per form, ascending; for text forms only those passing the fullword
// test, at most kMaxMatchesPerString of them.
struct LiteralHits {
  std::vector<std::vector<std::uint64_t>> starts;
};

std::shared_ptr<const LiteralIndex> build_literal_index(std::span<const YaraRule> rules);

LiteralHits find_literal_hits(const LiteralIndex& index, std::span<const std::uint8_t> buffer);

// The match list of string `string_index` of rule `rule_index`, which the index
// covers, from the hits; the same list its own scan would give.
std::vector<StringMatch> literal_string_matches(const LiteralIndex& index, const LiteralHits& hits,
                                                std::span<const std::uint8_t> buffer, const YaraString& string,
                                                std::size_t rule_index, std::size_t string_index,
                                                StringSearchBudget& budget);

}  // namespace tarvexo::detection::yara
