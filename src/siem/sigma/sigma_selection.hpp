#pragma once
// Sigma selections: field tests and keyword lists, compiled once per rule, and their
// matching against one event. Everything costly (folding, patterns, regular
// expressions, networks, Base64 and dash variants) happens at compile time.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/ip_prefix.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace re2 {
class RE2;
class FilteredRE2;
}

namespace tarvexo::siem::sigma {

// Lower-case field names to their texts.
using SigmaFieldMap = std::map<std::string, std::string>;

// Size of the compiled program one `re` value may take.
inline constexpr std::size_t kMaxSigmaRegexProgramBytes = 262'144;

// Which bigrams occur in a text, hashed into 1024 bits (a log line of a few hundred
// bytes sets a small share of them): a literal with a bigram
// that is missing cannot occur, so most literal tests end without a search.
using SigmaBigramFilter = std::bitset<1024>;
SigmaBigramFilter sigma_bigram_filter(std::string_view text);

// A few bigram hashes that every match of a literal holds, kept inline so that the
// common rejection reads no further memory.
struct SigmaBigramSet {
  static constexpr std::size_t kMaxHashes = 8;
  std::array<std::uint16_t, kMaxHashes> hashes{};
  std::size_t count = 0;
  void add_literal(std::string_view literal);
  bool within(const SigmaBigramFilter& filter) const;
};

// One wildcard pattern, with its shape found at compile time: a pattern that is a
// plain literal with stars only at its ends is tested by one comparison or search.
// Stars but no "?" are literal segments found left to right.
struct SigmaPattern {
  enum class Shape { exact, prefix, suffix, contains, segments, general };
  std::string text;  // as matched (ASCII-lowercased unless cased)
  bool cased = false;
  Shape shape = Shape::general;
  std::string literal;                 // the literal part of exact, prefix, suffix, contains
  std::vector<std::string> segments;   // segments: the literals between the stars
  bool anchored_start = false;         // segments: no star before the first
  bool anchored_end = false;           // segments: no star after the last
  SigmaBigramSet bigrams;              // (folded only)
};
SigmaPattern make_sigma_pattern(std::string text, bool cased);

// The runs of literal text between the pattern's wildcards, ASCII-lowercased: each
// occurs in the folded form of every text the pattern matches.
std::vector<std::string> sigma_pattern_literals(const SigmaPattern& pattern);

struct SigmaValueMatcher {
  struct Null {};
  struct Pattern {
    SigmaPattern pattern;
  };
  // Both patterns, kept apart so that they do not widen every matcher.
  struct PrefixSuffix {
    struct Patterns {
      SigmaPattern prefix;
      SigmaPattern suffix;
    };
    std::shared_ptr<const Patterns> patterns;
  };
  struct Regex {
    std::shared_ptr<const re2::RE2> regex;
    // Lower-case texts of which a matching value holds at least the ones its
    // prefilter asks for; empty when the expression has no such texts.
    std::shared_ptr<const re2::FilteredRE2> prefilter;
    std::vector<std::string> atoms;
    std::vector<SigmaBigramSet> atom_bigrams;
  };
  using Cidr = IpPrefix;
  enum class Operator { gt, gte, lt, lte };
  struct Numeric {
    Operator op = Operator::gt;
    double number = 0;
  };
  struct Exists {
    bool expected = false;
  };
  struct FieldRef {
    std::string field;
    bool cased = false;
  };
  std::variant<Null, Pattern, PrefixSuffix, Regex, Cidr, Numeric, Exists, FieldRef> kind;
};

// One entry per value of the member: any matcher of the list may hold.
using SigmaVariantList = std::vector<SigmaValueMatcher>;

struct SigmaFieldMatcher {
  std::string field;
  std::vector<SigmaVariantList> values;
  bool all = false;
};

struct SigmaSelection {
  enum class Kind { maps, keywords };
  Kind kind = Kind::maps;
  // Its place among the rule's selections (in name order), set when the rule is compiled.
  std::uint32_t number = 0;
  std::vector<std::vector<SigmaFieldMatcher>> maps;
  std::vector<std::string> keywords;           // ASCII-lowercased
  std::vector<SigmaPattern> keyword_patterns;  // "*" + keyword + "*", folded
};

// One event prepared for matching: each value folded once and its bigrams noted, the
// keyword text joined on first use. Used by one thread at a time; the texts it is
// made from must outlive it.
class SigmaEvent {
 public:
  struct Value {
    std::string_view key;
    std::string_view text;
    std::string folded;
    SigmaBigramFilter bigrams;
    // The same text as an earlier value (log lines give one text several keys).
    bool repeats = false;
  };
  using Field = std::pair<std::string_view, std::string_view>;
  explicit SigmaEvent(const SigmaFieldMap& fields);
  // Keys unique and lower case.
  explicit SigmaEvent(std::span<const Field> fields);
  SigmaEvent(const SigmaEvent&) = delete;
  SigmaEvent& operator=(const SigmaEvent&) = delete;

  bool empty() const { return values_.empty(); }
  std::span<const Value> values() const { return values_; }
  const Value* find(std::string_view key) const;
  const Value* product() const { return product_; }
  // The bigrams of all values together.
  const SigmaBigramFilter& bigrams() const { return bigrams_; }
  // All values, ASCII-lowercased, joined with "\n".
  const Value& keyword_text() const;

 private:
  void add(std::string_view key, std::string_view text);
  void finish();

  std::vector<Value> values_;
  const Value* product_ = nullptr;
  SigmaBigramFilter bigrams_;
  mutable std::optional<Value> keyword_text_;
};

// A JSON scalar as text: nothing for null; an error marker for a list or an object.
enum class SigmaScalar { text, null, nested };
SigmaScalar sigma_scalar_text(const json::Value& value, std::string& text);

Result<SigmaSelection> compile_sigma_selection(const json::Value& value);
Result<std::vector<SigmaFieldMatcher>> compile_sigma_values(const json::Value& object);

// The Base64 forms of `text` at byte offsets 0, 1 and 2 (distinct, non-empty).
std::vector<std::string> base64_offset_forms(std::string_view text);
std::vector<std::string> expand_windash_variants(std::string_view text);

// Whole-text wildcard match over Unicode scalar values: "*" any run, "?" one
// character, a backslash before "*" or "?" makes it literal. Without `cased`, ASCII
// letters are folded (nothing else).
bool wildcard_match(std::string_view pattern, std::string_view text, bool cased);

bool match_sigma_pattern(const SigmaPattern& pattern, const SigmaEvent::Value& value);
bool match_sigma_value(const SigmaVariantList& variants, const SigmaEvent::Value* value, const SigmaEvent& event);
bool match_sigma_selection(const SigmaSelection& selection, const SigmaEvent& event);

}  // namespace tarvexo::siem::sigma
