#pragma once
// Short fixed pieces (atoms) of a rule list's strings in Aho-Corasick automata, so
// that one pass over a buffer finds where every string may occur instead of one pass
// per string and form; each place found is then checked with the string's own test.
// Built once per rule list; read-only afterwards, so any number of scans may share it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "detection/yara/rules.hpp"
#include "detection/yara/string_matching.hpp"

namespace re2 {
class FilteredRE2;
}

namespace tarvexo::detection::yara {

// Atoms are at most this long: longer ones add little to how rarely they occur and
// only grow the automaton.
inline constexpr std::size_t kMaxAtomBytes = 4;
// Pieces of text a regular expression needs shorter than this do not filter it.
inline constexpr int kMinRegexAtomBytes = 3;
// Shortest atoms worth a place: a text form's, a hex string's exact run, and an xor
// form's run of byte-to-byte differences. Shorter keep their own scan.
inline constexpr std::size_t kMinTextAtomBytes = 2;
inline constexpr std::size_t kMinHexAtomBytes = 2;
inline constexpr std::size_t kMinXorAtomSteps = 3;
// Atom places kept per hex form; past this the string falls back to its own scan
// rather than hold a list the size of the buffer.
inline constexpr std::size_t kMaxHexAtomStarts = std::size_t{1} << 16;
// Bytes compared to check one form's places, per byte of the buffer (plus a fixed
// allowance): a long form whose atom occurs everywhere falls back to its own scan,
// which is linear, instead of comparing the form at every byte.
inline constexpr std::uint64_t kCheckedBytesPerBufferByte = 4;
inline constexpr std::uint64_t kCheckedBytesAllowance = 1 << 16;

enum class LiteralFormKind : std::uint8_t {
  text,      // a whole text form: every place where it occurs is a match
  xor_text,  // a text form under one key of a range, which the form's first byte fixes
  hex_atom,  // exact bytes of a hex string: each place gives start offsets to try
  // A piece of text (folded) that regular expressions need: where it is missing,
  // they cannot match and are not run.
  regex_atom,
};

struct LiteralForm {
  LiteralFormKind kind = LiteralFormKind::text;
  // text, xor_text: the form (folded when nocase); hex_atom: the atom; regex_atom:
  // the piece.
  std::string bytes;
  // Where the atom starts in the form; hex_atom: the fewest bytes the string can
  // match before the atom, `atom_spread` more at most.
  std::uint32_t atom_offset = 0;
  std::uint32_t atom_spread = 0;
  std::uint32_t atom_length = 0;
  bool nocase = false;
  bool fullword = false;
  std::pair<std::uint8_t, std::uint8_t> keys{0, 0};  // xor_text
  std::uint32_t regex_atom = 0;                      // regex_atom: its number in `regexes`
  // The string it serves (not for regex_atom, which may serve several).
  std::uint32_t rule_index = 0;
  std::uint32_t string_index = 0;
};

// A dense automaton: per state one row of entries, each the next state. Bytes that
// no atom holds all lead back to the start, so they share one column (class 0) and
// the rows are only as wide as the bytes in use need (a power of two). States that
// end an atom are numbered from `first_ending` on, so one comparison tells them. The
// table is 16 bits wide while the states fit. All of this keeps the rows the scan
// visits most in the processor's nearest cache.
struct LiteralAutomaton {
  std::array<std::uint8_t, 256> byte_class{};
  std::uint32_t row_shift = 8;  // a row holds 1 << row_shift entries
  std::vector<std::uint16_t> next16;
  std::vector<std::uint32_t> next32;  // only when more than 65536 states
  std::uint32_t first_ending = 0;
  std::vector<std::vector<std::uint32_t>> outputs;  // per state, suffix outputs included
  bool empty() const { return outputs.size() <= 1; }
};

struct LiteralIndex {
  std::vector<LiteralForm> forms;
  // Per rule, per string: the forms searched for it in the order the string's own
  // search would take them; empty when the string keeps its own scan.
  std::vector<std::vector<std::vector<std::uint32_t>>> forms_of;
  // Over the bytes, A to Z read as a to z: text atoms (folded) and hex atoms.
  LiteralAutomaton bytes;
  // Over the differences of neighbouring bytes, which XOR with one key leaves as
  // they are: the xor forms' atoms.
  LiteralAutomaton xor_steps;
  // The regular expressions, for telling from the pieces found which may match;
  // none when no piece filters any of them.
  std::shared_ptr<re2::FilteredRE2> regexes;
  // Per rule, per string: its number in `regexes`, or -1.
  std::vector<std::vector<int>> regex_of;
};

struct LiteralHits {
  // Per form, ascending. text, xor_text: start offsets of matches passing the
  // fullword test, at most kMaxMatchesPerString; hex_atom: where the atom occurs, at
  // most kMaxHexAtomStarts + 1.
  std::vector<std::vector<std::uint64_t>> starts;
  // Forms whose checks spent their allowance; their strings keep their own scan.
  std::vector<bool> overspent;
  // Per regular expression in the index's filter: whether it may match.
  std::vector<bool> regex_may_match;
  // The form being checked when the buffer's clock ran out.
  std::optional<std::uint32_t> spent_in;
};

std::shared_ptr<const LiteralIndex> build_literal_index(std::span<const YaraRule> rules);

LiteralHits find_literal_hits(const LiteralIndex& index, std::span<const std::uint8_t> buffer);
// The same within the buffer's budget: the checks of the places look at its clock,
// and once it has run out (the budget is marked so) the pass ends with what it has.
LiteralHits find_literal_hits(const LiteralIndex& index, std::span<const std::uint8_t> buffer,
                              StringSearchBudget& budget);

// Whether the index covers string `string_index` of rule `rule_index`.
bool literal_index_covers(const LiteralIndex& index, std::size_t rule_index, std::size_t string_index);

// The match list of a string the index covers, from the hits: the same list its own
// scan would give. Nothing when the hits cannot tell (a form checked past its
// allowance, a hex atom found too often): then the string needs its own scan.
std::optional<std::vector<StringMatch>> literal_string_matches(const LiteralIndex& index, const LiteralHits& hits,
                                                std::span<const std::uint8_t> buffer, const YaraString& string,
                                                std::size_t rule_index, std::size_t string_index,
                                                StringSearchBudget& budget);

}  // namespace tarvexo::detection::yara
