#pragma once
// Rule conditions over one buffer, and the rule set's verdicts. Evaluation never
// fails: whatever cannot be read is false where it occurs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/yara/rules.hpp"
#include "detection/yara/string_matching.hpp"

namespace tarvexo::detection::yara {

enum class ConditionTokenKind : std::uint8_t {
  lparen,
  rparen,
  comma,
  dot,
  range,
  and_word,
  or_word,
  not_word,
  ident,          // a word, in ASCII lower case
  string_ref,     // "$name", case kept, may end in "*"
  string_count,   // "#name", carried as "$name"
  string_offset,  // "@name", carried as "$name"
  string_length,  // "!name", carried as "$name"
  number,
  op,  // <=, >=, ==, !=, <, =, >, !
};

struct ConditionToken {
  ConditionTokenKind kind = ConditionTokenKind::ident;
  std::string text;
  std::uint64_t number = 0;

  bool operator==(const ConditionToken&) const = default;
};

// Parentheses and nested integer reads deeper than this make their term false.
inline constexpr std::size_t kMaxConditionDepth = 100;

std::vector<ConditionToken> tokenize_condition(std::string_view condition);

struct PeHeaderInfo {
  bool is_pe = false;
  std::uint16_t machine = 0;
  std::uint16_t number_of_sections = 0;
  std::uint32_t entry_point = 0;  // as stored: a relative virtual address
};

struct ElfHeaderInfo {
  bool is_elf = false;
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
};

PeHeaderInfo read_pe_header(std::span<const std::uint8_t> buffer);
ElfHeaderInfo read_elf_header(std::span<const std::uint8_t> buffer);

// The names of the public rules that match, in rule order. A failing global rule
// makes the answer empty.
// Every string searches with its own share of the budget's steps, the cheap ones
// (found through the literal index) before the costly ones; one that spends its
// share keeps the matches found so far and ends only itself. All strings of all rules
// share the buffer's clock (kScanTimePerBuffer): once it has run out, the buffer ends
// with the matches found so far. A warning names the first string of either kind.
std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer,
                                          std::span<const YaraRule> rules);
// The same with a given budget, whose flags tell whether a string or the clock ran
// out; a budget whose clock has already run out searches no string.
std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer,
                                          std::span<const YaraRule> rules, StringSearchBudget& budget);
// The same over a compiled rule set, through the literal index built with it.
std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer, const YaraRuleSet& rule_set);
std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer, const YaraRuleSet& rule_set,
                                          StringSearchBudget& budget);
// The same through a literal index built for exactly `rules`.
std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer, std::span<const YaraRule> rules,
                                          const LiteralIndex& index, StringSearchBudget& budget);

// Whether anything in the rule set matches the buffer.
bool yara_buffer_matches(const YaraRuleSet& rule_set, std::span<const std::uint8_t> buffer);

}  // namespace tarvexo::detection::yara
