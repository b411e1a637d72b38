#include "detection/yara/conditions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "detection/yara/literal_index.hpp"
#include "detection/yara/string_matching.hpp"
#include "foundation/log.hpp"
#include "foundation/text.hpp"

namespace tarvexo::detection::yara {
namespace {

using Kind = ConditionTokenKind;

bool is_condition_name_char(char c) { return is_ascii_alnum(c) || c == '_'; }

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A run of digits in `base`; 0 when it does not fit in 64 bits.
std::uint64_t read_number_run(std::string_view digits, unsigned base) {
  std::uint64_t value = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(hex_digit_value(c));
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return 0;
    value = value * base + digit;
  }
  return value;
}

std::uint64_t saturating_multiply(std::uint64_t value, std::uint64_t factor) {
  if (value > std::numeric_limits<std::uint64_t>::max() / factor) return std::numeric_limits<std::uint64_t>::max();
  return value * factor;
}

struct SizeSuffix {
  char letter;
  std::uint64_t factor;
};
constexpr SizeSuffix kSizeSuffixes[] = {{'k', 1024}, {'m', 1048576}};

class ConditionTokenizer {
 public:
  explicit ConditionTokenizer(std::string_view text) : text_(text) {}

  std::vector<ConditionToken> run() {
    while (pos_ < text_.size()) read_one();
    return std::move(tokens_);
  }

 private:
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  std::size_t name_run_end(std::size_t from, bool with_asterisk) const {
    while (from < text_.size() && (is_condition_name_char(text_[from]) || (with_asterisk && text_[from] == '*'))) {
      ++from;
    }
    return from;
  }

  void emit(Kind kind, std::string text = {}, std::uint64_t number = 0) {
    tokens_.push_back({kind, std::move(text), number});
  }

  void read_one() {
    char c = text_[pos_];
    switch (c) {
      case '(': emit(Kind::lparen); ++pos_; return;
      case ')': emit(Kind::rparen); ++pos_; return;
      case ',': emit(Kind::comma); ++pos_; return;
      case '.':
        if (at(pos_ + 1) == '.') {
          emit(Kind::range);
          pos_ += 2;
        } else {
          emit(Kind::dot);
          ++pos_;
        }
        return;
      case '!': case '<': case '=': case '>': read_operator(c); return;
      case '#': case '@': read_string_fact(c == '#' ? Kind::string_count : Kind::string_offset); return;
      case '$': {
        std::size_t end = name_run_end(pos_ + 1, true);
        emit(Kind::string_ref, std::string(text_.substr(pos_, end - pos_)));
        pos_ = end;
        return;
      }
      default: break;
    }
    if (is_ascii_digit(c)) return read_number();
    if (is_ascii_alpha(c) || c == '_') return read_word();
    ++pos_;  // anything else separates tokens and means nothing
  }

  void read_operator(char c) {
    if (at(pos_ + 1) == '=') {
      emit(Kind::op, std::string{c, '='});
      pos_ += 2;
    } else if (c == '!' && is_ascii_alpha(at(pos_ + 1))) {
      std::size_t end = name_run_end(pos_ + 1, false);
      emit(Kind::string_length, "$" + std::string(text_.substr(pos_ + 1, end - pos_ - 1)));
      pos_ = end;
    } else {
      emit(Kind::op, std::string(1, c));
      ++pos_;
    }
  }

  void read_string_fact(Kind kind) {
    if (!is_condition_name_char(at(pos_ + 1))) {
      ++pos_;
      return;
    }
    std::size_t end = name_run_end(pos_ + 1, false);
    emit(kind, "$" + std::string(text_.substr(pos_ + 1, end - pos_ - 1)));
    pos_ = end;
  }

  void read_number() {
    if (text_[pos_] == '0' && (at(pos_ + 1) | 0x20) == 'x' && is_hex_digit(at(pos_ + 2))) {
      std::size_t end = pos_ + 2;
      while (end < text_.size() && is_hex_digit(text_[end])) ++end;
      emit(Kind::number, {}, read_number_run(text_.substr(pos_ + 2, end - pos_ - 2), 16));
      pos_ = end;
      return;
    }
    std::size_t end = pos_;
    while (end < text_.size() && is_ascii_digit(text_[end])) ++end;
    std::uint64_t value = read_number_run(text_.substr(pos_, end - pos_), 10);
    for (auto [letter, factor] : kSizeSuffixes) {
      if ((at(end) | 0x20) == letter && (at(end + 1) | 0x20) == 'b') {
        value = saturating_multiply(value, factor);
        end += 2;
        break;
      }
    }
    emit(Kind::number, {}, value);
    pos_ = end;
  }

  void read_word() {
    std::size_t end = name_run_end(pos_, false);
    std::string word = ascii_lowercase(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (word == "and") return emit(Kind::and_word);
    if (word == "or") return emit(Kind::or_word);
    if (word == "not") return emit(Kind::not_word);
    emit(Kind::ident, std::move(word));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<ConditionToken> tokens_;
};

std::optional<std::uint64_t> read_unsigned(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                                           std::size_t width, bool big_endian) {
  if (offset > buffer.size() || buffer.size() - offset < width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    std::size_t index = big_endian ? i : width - 1 - i;
    value = (value << 8) | buffer[offset + index];
  }
  return value;
}

struct IntegerRead {
  std::string_view word;
  std::size_t width;
  bool big_endian;
};
constexpr IntegerRead kIntegerReads[] = {
    {"int8", 1, false},   {"uint8", 1, false},    {"uint16", 2, false},
    {"uint32", 4, false}, {"uint16be", 2, true}, {"uint32be", 4, true},
};

const IntegerRead* integer_read_named(std::string_view word) {
  for (const IntegerRead& read : kIntegerReads) {
    if (read.word == word) return &read;
  }
  return nullptr;
}

bool starts_comparison(const ConditionToken& token) {
  switch (token.kind) {
    case Kind::string_count:
    case Kind::string_offset:
    case Kind::string_length:
    case Kind::number: return true;
    case Kind::ident:
      return token.text == "pe" || token.text == "elf" || token.text == "filesize" ||
             integer_read_named(token.text) != nullptr;
    default: return false;
  }
}

bool compare(std::string_view op, std::uint64_t left, std::uint64_t right) {
  if (op == "<") return left < right;
  if (op == ">") return left > right;
  if (op == "=" || op == "==") return left == right;
  if (op == "<=") return left <= right;
  if (op == ">=") return left >= right;
  if (op == "!=") return left != right;
  return false;  // "!" alone never holds
}

// The match lists of one rule's strings, by name; a later string of the same name
// replaces the earlier one.
using MatchFacts = std::vector<std::pair<std::string, std::vector<StringMatch>>>;

// Hex strings and xor needles spend steps; text and regular expressions are searched
// in time linear in the buffer.
bool spends_steps(const YaraString& string) {
  if (std::holds_alternative<std::vector<HexToken>>(string.pattern)) return true;
  const auto* text = std::get_if<TextPattern>(&string.pattern);
  return text != nullptr && text->xor_range.has_value();
}

// A string named in a warning.
struct StringPlace {
  std::size_t rule = 0;
  std::size_t string = 0;
};

// The match lists of every string of a buffer's rules. Strings are searched
// cheapest first across all rules: those whose lists the one pass's hits give, then
// the own scans linear in the buffer, then those that spend steps. Each string
// searches with its own share of steps, so one that spends it ends only itself; once
// the buffer's clock has run out no further string is searched, and by then every
// cheaper string has been.
class BufferSearch {
 public:
  BufferSearch(std::span<const std::uint8_t> buffer, std::span<const YaraRule> rules, const LiteralIndex& index,
               const LiteralHits& hits, StringSearchBudget& budget)
      : buffer_(buffer), rules_(rules), index_(index), hits_(hits), budget_(budget) {
    for (const YaraRule& rule : rules) {
      first_of_rule_.push_back(lists_.size());
      lists_.resize(lists_.size() + rule.strings.size());
    }
    searched_.resize(lists_.size(), false);
  }

  void run() {
    for_each_string([&](StringPlace place, const YaraString&) {
      if (literal_index_covers(index_, place.rule, place.string)) search(place, true);
    });
    for (bool stepped : {false, true}) {
      for_each_string([&](StringPlace place, const YaraString& string) {
        if (!searched(place) && spends_steps(string) == stepped) search(place, false);
      });
    }
    log_what_ran_out();
  }

  // Rule `rule`'s facts; its lists move into them.
  MatchFacts take_facts(std::size_t rule) {
    MatchFacts facts;
    const auto& strings = rules_[rule].strings;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      std::vector<StringMatch>& matches = lists_[first_of_rule_[rule] + i];
      auto same = std::ranges::find(facts, strings[i].name, &MatchFacts::value_type::first);
      if (same != facts.end()) same->second = std::move(matches);
      else facts.emplace_back(strings[i].name, std::move(matches));
    }
    return facts;
  }

 private:
  template <typename Visit>
  void for_each_string(Visit&& visit) const {
    for (std::size_t r = 0; r < rules_.size(); ++r) {
      for (std::size_t i = 0; i < rules_[r].strings.size(); ++i) visit(StringPlace{r, i}, rules_[r].strings[i]);
    }
  }

  std::size_t slot(StringPlace place) const { return first_of_rule_[place.rule] + place.string; }
  bool searched(StringPlace place) const { return searched_[slot(place)]; }

  // Whether the buffer's clock has run out; the first string it keeps from its
  // search is noted.
  bool out_of_time(StringPlace place) {
    if (!budget_.out_of_time && budget_.deadline && std::chrono::steady_clock::now() >= *budget_.deadline) {
      budget_.out_of_time = true;
      budget_.ran_out = true;
      clock_stopped_at_ = place;
    }
    return budget_.out_of_time;
  }

  void search(StringPlace place, bool through_index) {
    searched_[slot(place)] = true;
    if (out_of_time(place)) return;
    const YaraString& string = rules_[place.rule].strings[place.string];
    StringSearchBudget share{.hex_steps = budget_.hex_steps,
                             .xor_comparisons = budget_.xor_comparisons,
                             .deadline = budget_.deadline};
    if (through_index) {
      auto matches = literal_string_matches(index_, hits_, buffer_, string, place.rule, place.string, share);
      if (!matches) {
        // Left for the string's own scan, in its turn.
        searched_[slot(place)] = false;
        return;
      }
      lists_[slot(place)] = std::move(*matches);
    } else {
      lists_[slot(place)] = collect_string_matches(buffer_, string, share);
    }
    if (share.out_of_time) {
      budget_.out_of_time = true;
      clock_stopped_at_ = place;
    } else if (share.ran_out) {
      if (!first_spent_) first_spent_ = place;
      ++spent_;
    }
    budget_.ran_out = budget_.ran_out || share.ran_out;
  }

  std::string named(StringPlace place) const {
    const YaraRule& rule = rules_[place.rule];
    return "rule " + rule.name + " (string " + rule.strings[place.string].name + ")";
  }

  void log_what_ran_out() const {
    if (first_spent_) {
      std::string line = "YARA scan budget spent in " + named(*first_spent_) + "; that string keeps the matches found so far";
      if (spent_ > 1) line += " (" + std::to_string(spent_ - 1) + " more strings spent theirs)";
      log_warn(kYaraLogTarget, line);
    }
    if (clock_stopped_at_) {
      log_warn(kYaraLogTarget, "YARA scan time limit reached in " + named(*clock_stopped_at_) +
                                   "; the buffer ends with the matches found so far");
    }
  }

  std::span<const std::uint8_t> buffer_;
  std::span<const YaraRule> rules_;
  const LiteralIndex& index_;
  const LiteralHits& hits_;
  StringSearchBudget& budget_;
  std::vector<std::vector<StringMatch>> lists_;  // per rule, per string
  std::vector<std::size_t> first_of_rule_;
  std::vector<bool> searched_;
  std::optional<StringPlace> first_spent_;
  std::size_t spent_ = 0;
  std::optional<StringPlace> clock_stopped_at_;
};

// The one pass over the buffer ran out of time while checking a form's places.
void log_spent_in_pass(std::span<const YaraRule> rules, const LiteralForm& form) {
  if (form.kind == LiteralFormKind::regex_atom) {
    log_warn(kYaraLogTarget, "YARA scan time limit reached finding the text regular expressions need; the buffer "
                             "ends with the matches found so far");
    return;
  }
  const YaraRule& rule = rules[form.rule_index];
  log_warn(kYaraLogTarget, "YARA scan time limit reached in rule " + rule.name + " (string " +
                               rule.strings[form.string_index].name +
                               "); the buffer ends with the matches found so far");
}

// Reads and evaluates in one pass; every term is read, none is skipped.
class ConditionReader {
 public:
  ConditionReader(std::vector<ConditionToken> tokens, const MatchFacts& facts,
                  std::span<const std::uint8_t> buffer, const std::map<std::string, bool>& earlier_rules)
      : tokens_(std::move(tokens)), facts_(facts), buffer_(buffer), earlier_rules_(earlier_rules) {}

  bool parse_or_expression() {
    bool value = parse_and_terms();
    while (next_is(Kind::or_word)) {
      ++pos_;
      bool term = parse_and_terms();
      value = value || term;
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= tokens_.size(); }
  bool next_is(Kind kind, std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() && tokens_[pos_ + ahead].kind == kind;
  }
  bool next_is_word(std::string_view word, std::size_t ahead = 0) const {
    return next_is(Kind::ident, ahead) && tokens_[pos_ + ahead].text == word;
  }

  bool parse_and_terms() {
    bool value = parse_unary();
    while (next_is(Kind::and_word)) {
      ++pos_;
      bool term = parse_unary();
      value = value && term;
    }
    return value;
  }

  bool parse_unary() {
    bool negate = false;
    while (next_is(Kind::not_word)) {
      negate = !negate;
      ++pos_;
    }
    if (at_end()) return negate;
    return parse_primary() != negate;
  }

  bool parse_primary() {
    const ConditionToken& token = tokens_[pos_];
    if (token.kind == Kind::number && next_is_word("of", 1)) {
      std::uint64_t wanted = token.number;
      pos_ += 2;
      return count_matched_strings(parse_string_set()).first >= wanted;
    }
    if ((token.text == "pe" || token.text == "elf") && token.kind == Kind::ident && next_is(Kind::dot, 1) &&
        (next_is_word("is_pe", 2) || next_is_word("is_elf", 2))) {
      pos_ += 3;
      return token.text == "pe" ? read_pe_header(buffer_).is_pe : read_elf_header(buffer_).is_elf;
    }
    if (starts_comparison(token)) return parse_comparison();
    switch (token.kind) {
      case Kind::lparen: return parse_group();
      case Kind::string_ref: return parse_string_term();
      case Kind::ident: return parse_word_term();
      default: ++pos_; return false;
    }
  }

  bool parse_group() {
    ++pos_;
    if (depth_ >= kMaxConditionDepth) return false;
    ++depth_;
    bool value = parse_or_expression();
    --depth_;
    if (next_is(Kind::rparen)) ++pos_;
    return value;
  }

  bool parse_comparison() {
    std::size_t begin = pos_;
    auto left = parse_value();
    if (!left) {
      pos_ = begin + 1;
      return false;
    }
    if (!next_is(Kind::op)) return *left != 0;
    std::string_view op = tokens_[pos_++].text;
    auto right = parse_value();
    return right && compare(op, *left, *right);
  }

  bool parse_string_term() {
    const std::string& name = tokens_[pos_++].text;
    const auto* matches = matches_of(name);
    if (next_is_word("at")) {
      ++pos_;
      auto offset = parse_value();
      return offset && matches &&
             std::ranges::any_of(*matches, [&](const StringMatch& m) { return m.offset == *offset; });
    }
    if (next_is_word("in")) {
      ++pos_;
      if (!next_is(Kind::lparen)) return false;
      ++pos_;
      auto low = parse_value();
      if (!low || !next_is(Kind::range)) return false;
      ++pos_;
      auto high = parse_value();
      if (!high) return false;
      if (next_is(Kind::rparen)) ++pos_;
      return matches && std::ranges::any_of(*matches, [&](const StringMatch& m) {
               return m.offset >= *low && m.offset <= *high;
             });
    }
    if (name.ends_with('*')) {
      std::string_view prefix = std::string_view(name).substr(0, name.size() - 1);
      return std::ranges::any_of(facts_, [&](const auto& fact) {
        return fact.first.starts_with(prefix) && !fact.second.empty();
      });
    }
    return matches && !matches->empty();
  }

  bool parse_word_term() {
    const std::string& word = tokens_[pos_++].text;
    if (word == "all" || word == "any" || word == "none") {
      if (!next_is_word("of")) return false;
      ++pos_;
      auto [matched, size] = count_matched_strings(parse_string_set());
      if (word == "all") return size > 0 && matched == size;
      if (word == "any") return matched > 0;
      return matched == 0;
    }
    if (word == "true") return true;
    if (word == "false") return false;
    for (const auto& [name, value] : earlier_rules_) {
      if (equals_ignore_ascii_case(name, word)) return value;
    }
    return false;
  }

  std::optional<std::uint64_t> parse_value() {
    if (at_end()) return std::nullopt;
    const ConditionToken& token = tokens_[pos_++];
    switch (token.kind) {
      case Kind::number: return token.number;
      case Kind::string_count: {
        const auto* matches = matches_of(token.text);
        return matches ? matches->size() : 0;
      }
      case Kind::string_offset:
      case Kind::string_length: {
        const auto* matches = matches_of(token.text);
        if (!matches || matches->empty()) return std::nullopt;
        return token.kind == Kind::string_offset ? matches->front().offset : matches->front().length;
      }
      case Kind::ident: return parse_word_value(token.text);
      default: return std::nullopt;
    }
  }

  std::optional<std::uint64_t> parse_word_value(const std::string& word) {
    if (word == "filesize") return buffer_.size();
    if (const IntegerRead* read = integer_read_named(word)) {
      if (!next_is(Kind::lparen)) return std::nullopt;
      ++pos_;
      if (depth_ >= kMaxConditionDepth) return std::nullopt;
      ++depth_;
      auto offset = parse_value();
      --depth_;
      if (next_is(Kind::rparen)) ++pos_;
      if (!offset) return std::nullopt;
      return read_unsigned(buffer_, *offset, read->width, read->big_endian);
    }
    if ((word == "pe" || word == "elf") && next_is(Kind::dot) && next_is(Kind::ident, 1)) {
      const std::string& member = tokens_[pos_ + 1].text;
      pos_ += 2;
      return word == "pe" ? pe_member(member) : elf_member(member);
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> pe_member(std::string_view member) const {
    PeHeaderInfo pe = read_pe_header(buffer_);
    if (!pe.is_pe) return std::nullopt;
    if (member == "machine") return pe.machine;
    if (member == "entry_point") return pe.entry_point;
    if (member == "number_of_sections") return pe.number_of_sections;
    return std::nullopt;
  }

  std::optional<std::uint64_t> elf_member(std::string_view member) const {
    ElfHeaderInfo elf = read_elf_header(buffer_);
    if (!elf.is_elf) return std::nullopt;
    if (member == "type") return elf.type;
    if (member == "machine") return elf.machine;
    return std::nullopt;
  }

  std::vector<std::string> parse_string_set() {
    std::vector<std::string> set;
    auto add = [&](const std::string& name) {
      if (std::ranges::find(set, name) == set.end()) set.push_back(name);
    };
    if (next_is(Kind::lparen)) {
      ++pos_;
      for (; !at_end() && !next_is(Kind::rparen); ++pos_) {
        const ConditionToken& token = tokens_[pos_];
        if (token.kind != Kind::string_ref) continue;
        if (token.text.ends_with('*')) {
          std::string_view prefix = std::string_view(token.text).substr(0, token.text.size() - 1);
          for (const auto& fact : facts_) {
            if (fact.first.starts_with(prefix)) add(fact.first);
          }
        } else if (matches_of(token.text)) {
          add(token.text);
        }
      }
      if (!at_end()) ++pos_;
    } else if (next_is_word("them")) {
      ++pos_;
      for (const auto& fact : facts_) add(fact.first);
    }
    return set;
  }

  // Members with at least one match, and the set's size.
  std::pair<std::size_t, std::size_t> count_matched_strings(const std::vector<std::string>& set) const {
    auto matched = std::ranges::count_if(set, [&](const std::string& name) {
      const auto* matches = matches_of(name);
      return matches && !matches->empty();
    });
    return {static_cast<std::size_t>(matched), set.size()};
  }

  const std::vector<StringMatch>* matches_of(std::string_view name) const {
    auto fact = std::ranges::find(facts_, name, &MatchFacts::value_type::first);
    return fact == facts_.end() ? nullptr : &fact->second;
  }

  std::vector<ConditionToken> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  const MatchFacts& facts_;
  std::span<const std::uint8_t> buffer_;
  const std::map<std::string, bool>& earlier_rules_;
};

std::vector<std::string> matching_public_rule_names(std::span<const YaraRule> rules,
                                                    const std::map<std::string, bool>& results) {
  std::vector<std::string> names;
  for (const YaraRule& rule : rules) {
    if (rule.is_private) continue;
    if (auto result = results.find(rule.name); result != results.end() && result->second) {
      names.push_back(rule.name);
    }
  }
  return names;
}

}  // namespace

std::vector<ConditionToken> tokenize_condition(std::string_view condition) {
  return ConditionTokenizer(condition).run();
}

PeHeaderInfo read_pe_header(std::span<const std::uint8_t> buffer) {
  PeHeaderInfo pe;
  if (buffer.size() < 64 || buffer[0] != 0x4D || buffer[1] != 0x5A) return pe;
  std::uint64_t header = *read_unsigned(buffer, 0x3C, 4, false);
  if (header + 44 > buffer.size()) return pe;
  if (*read_unsigned(buffer, header, 4, true) != 0x50450000) return pe;
  pe.is_pe = true;
  pe.machine = static_cast<std::uint16_t>(*read_unsigned(buffer, header + 4, 2, false));
  pe.number_of_sections = static_cast<std::uint16_t>(*read_unsigned(buffer, header + 6, 2, false));
  std::uint64_t magic = *read_unsigned(buffer, header + 0x18, 2, false);
  if (magic == 0x10B || magic == 0x20B) pe.entry_point = static_cast<std::uint32_t>(*read_unsigned(buffer, header + 0x28, 4, false));
  return pe;
}

ElfHeaderInfo read_elf_header(std::span<const std::uint8_t> buffer) {
  ElfHeaderInfo elf;
  static constexpr std::uint8_t kMagic[] = {0x7F, 'E', 'L', 'F'};
  if (buffer.size() < 20 || !std::ranges::equal(buffer.first(4), kMagic)) return elf;
  bool big_endian = buffer[5] == 2;
  elf.is_elf = true;
  elf.type = static_cast<std::uint16_t>(*read_unsigned(buffer, 16, 2, big_endian));
  elf.machine = static_cast<std::uint16_t>(*read_unsigned(buffer, 18, 2, big_endian));
  return elf;
}

std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer,
                                          std::span<const YaraRule> rules) {
  StringSearchBudget budget = buffer_search_budget();
  return match_yara_rules(buffer, rules, budget);
}

std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer,
                                          std::span<const YaraRule> rules, StringSearchBudget& budget) {
  const auto index = build_literal_index(rules);
  return match_yara_rules(buffer, rules, *index, budget);
}

std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer, const YaraRuleSet& rule_set) {
  StringSearchBudget budget = buffer_search_budget();
  return match_yara_rules(buffer, rule_set, budget);
}

std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer, const YaraRuleSet& rule_set,
                                          StringSearchBudget& budget) {
  if (!rule_set.literals) return match_yara_rules(buffer, rule_set.rules, budget);
  return match_yara_rules(buffer, rule_set.rules, *rule_set.literals, budget);
}

std::vector<std::string> match_yara_rules(std::span<const std::uint8_t> buffer, std::span<const YaraRule> rules,
                                          const LiteralIndex& index, StringSearchBudget& budget) {
  const LiteralHits hits = find_literal_hits(index, buffer, budget);
  if (hits.spent_in) log_spent_in_pass(rules, index.forms[*hits.spent_in]);
  BufferSearch search(buffer, rules, index, hits, budget);
  search.run();
  std::map<std::string, bool> results;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const YaraRule& rule = rules[r];
    MatchFacts facts = search.take_facts(r);
    auto tokens = tokenize_condition(rule.condition);
    bool value = !tokens.empty() && ConditionReader(std::move(tokens), facts, buffer, results).parse_or_expression();
    results[rule.name] = value;
    if (!value && rule.is_global) return {};
  }
  return matching_public_rule_names(rules, results);
}

bool yara_buffer_matches(const YaraRuleSet& rule_set, std::span<const std::uint8_t> buffer) {
  switch (rule_set.kind) {
    case YaraRuleSetKind::compiled: return !match_yara_rules(buffer, rule_set).empty();
    case YaraRuleSetKind::raw_ioc: return match_raw_ioc_string(buffer, rule_set.raw_ioc);
    case YaraRuleSetKind::empty: return false;
  }
  return false;
}

}  // namespace tarvexo::detection::yara
