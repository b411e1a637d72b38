#pragma once
// YARA rule text, read into rule sets. The reader is forgiving: text outside rules
// is ignored, an unreadable rule is dropped, and a damaged end of the text ends
// reading with the rules read so far. Each rule it drops is told in the agent log.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "detection/yara/hex_string.hpp"

namespace re2 {
class RE2;
}

namespace tarvexo::detection::yara {

inline constexpr std::size_t kMaxStringsPerRule = 64;
// Compiled size limit of one regular expression.
inline constexpr std::size_t kMaxRegexProgramBytes = 262144;
// Warnings about dropped rules logged for one policy (or one lone rule text).
inline constexpr std::size_t kMaxDroppedRuleWarnings = 20;
// Policies whose dropped rules were logged lately; the scan of changed files reads
// the policy's texts again on every pass, and their warnings are logged only once.
inline constexpr std::size_t kRememberedRuleTexts = 64;

inline constexpr std::string_view kYaraLogTarget = "yara";

struct TextPattern {
  std::string bytes;  // decoded, never empty
  bool nocase = false;
  bool ascii = false;
  bool wide = false;
  bool fullword = false;
  bool base64 = false;
  bool base64wide = false;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> xor_range;  // inclusive keys
};

struct RegexPattern {
  // Compiled once; case-insensitivity, multi-line and dot-matches-newline are in it.
  std::shared_ptr<const re2::RE2> regex;
  bool fullword = false;
};

using YaraPattern = std::variant<TextPattern, std::vector<HexToken>, RegexPattern>;

struct YaraString {
  std::string name;  // "$" and the declared name
  YaraPattern pattern;
};

struct YaraRule {
  std::string name;
  std::vector<YaraString> strings;
  std::string condition;  // trimmed, never empty; tokenised at match time
  bool is_private = false;
  bool is_global = false;
};

struct LiteralIndex;

enum class YaraRuleSetKind : std::uint8_t { compiled, raw_ioc, empty };

// A rule the reader could not use. `name` is empty for a rule written without one;
// `line` counts from 1 in the text as written, comments included; `item` is the
// policy item the text was, from 1, or 0 for a lone text.
struct DroppedRule {
  std::string name;
  std::size_t line = 0;
  std::string reason;  // a few words
  std::size_t item = 0;
};

struct YaraRuleSet {
  YaraRuleSetKind kind = YaraRuleSetKind::empty;
  std::vector<YaraRule> rules;  // compiled: in source order, possibly none
  std::vector<DroppedRule> dropped;  // compiled: the rules that could not be used
  // compiled: the literal forms of `rules`, built once with them and shared by scans.
  std::shared_ptr<const LiteralIndex> literals;
  std::string raw_ioc;          // raw_ioc: the trimmed policy text
};

// Policy text to rule set: blank text is empty, YARA source is compiled (even when
// no rule survives) together with its literal index, anything else is kept as a raw
// IOC expression.
YaraRuleSet compile_yara_rules(std::string_view text);

// "condition:" somewhere, and a free-standing "rule" followed by white space.
bool looks_like_yara_source(std::string_view text);

struct ReadYaraRules {
  std::vector<YaraRule> rules;     // in source order
  std::vector<DroppedRule> dropped;  // in source order
};

// The rules of `source`, and the ones that had to be dropped. Logs nothing.
ReadYaraRules read_yara_rules(std::string_view source);

// The rules of `source`; what was dropped is left out without a word.
std::vector<YaraRule> parse_yara_rules(std::string_view source);

// The warning lines for `dropped`, one a rule and at most kMaxDroppedRuleWarnings;
// the last one tells how many more there were.
std::vector<std::string> dropped_rule_warnings(std::span<const DroppedRule> dropped);

// Logs the warnings for the dropped rules of one policy (or lone text), whose texts
// are `texts`, unless the same texts were reported lately.
void log_dropped_yara_rules(std::span<const DroppedRule> dropped, std::span<const std::string_view> texts);

// Decimal (optional "+") or "0x" hexadecimal, 0 to 255.
std::optional<std::uint8_t> parse_u8_literal(std::string_view text);

}  // namespace tarvexo::detection::yara
