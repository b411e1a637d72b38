#include "siem/sigma/sigma_selection.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "foundation/encoding.hpp"
#include "foundation/text.hpp"

namespace tarvexo::siem::sigma {
namespace {

// Shortest literal the regular-expression prefilter looks for.
constexpr int kMinRegexAtomBytes = 3;

std::uint16_t bigram_hash(unsigned char a, unsigned char b) {
  return static_cast<std::uint16_t>(((static_cast<std::uint32_t>(a) << 8 | b) * 2654435761u) >> 22);
}

// Byte length of the character starting at `text[i]`; a byte that does not start a
// well-formed sequence counts as one character of its own.
std::size_t character_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One item of a wildcard pattern: a star, "?" or one literal character (its bytes).
struct WildcardItem {
  enum class Kind { star, any, literal } kind;
  std::string_view bytes;
};

std::vector<WildcardItem> wildcard_items(std::string_view pattern) {
  std::vector<WildcardItem> items;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '*' || c == '?') {
      items.push_back({c == '*' ? WildcardItem::Kind::star : WildcardItem::Kind::any, {}});
      ++i;
    } else if (c == '\\' && i + 1 < pattern.size() && (pattern[i + 1] == '*' || pattern[i + 1] == '?')) {
      items.push_back({WildcardItem::Kind::literal, pattern.substr(i + 1, 1)});
      i += 2;
    } else {
      const std::size_t length = character_length(pattern, i);
      items.push_back({WildcardItem::Kind::literal, pattern.substr(i, length)});
      i += length;
    }
  }
  return items;
}

bool same_character(std::string_view literal, std::string_view text, bool cased) {
  if (literal.size() != text.size()) return false;
  if (cased || literal.size() != 1) return literal == text;
  return fold_ascii(literal[0]) == fold_ascii(text[0]);
}

bool equal_bytes(std::string_view a, std::string_view b, bool cased) {
  return cased ? a == b : equals_ignore_ascii_case(a, b);
}

// Decimal notation only: no "inf", "nan" or hexadecimal forms.
std::optional<double> read_number(std::string_view text) { return parse_decimal_number(trim(text)); }

Result<SigmaValueMatcher::Cidr> compile_cidr(std::string_view s) {
  auto cidr = read_ip_prefix(s);
  if (cidr) return *cidr;
  switch (cidr.error()) {
    case IpPrefixFault::bad_address:
      return fail(std::string(s.contains('/') ? "invalid cidr " : "invalid cidr ip ").append(s));
    case IpPrefixFault::bad_length:
      return fail(std::string("invalid cidr mask ").append(s));
    case IpPrefixFault::length_over_family:
      break;
  }
  return fail(std::string("cidr prefix out of range ").append(s));
}

Result<SigmaValueMatcher::Regex> compile_regex(const std::string& pattern, bool cased) {
  RE2::Options options;
  options.set_case_sensitive(cased);
  options.set_log_errors(false);
  // The engine gives two thirds of its budget to the program; the rest is the
  // automaton cache.
  options.set_max_mem(static_cast<std::int64_t>(kMaxSigmaRegexProgramBytes * 3 / 2));
  auto regex = std::make_shared<const RE2>(pattern, options);
  if (!regex->ok()) return fail(std::string("bad regex: ").append(regex->error()));
  SigmaValueMatcher::Regex compiled{std::move(regex), {}, {}, {}};
  auto prefilter = std::make_shared<re2::FilteredRE2>(kMinRegexAtomBytes);
  int id = 0;
  if (prefilter->Add(pattern, options, &id) != RE2::NoError) return compiled;
  prefilter->Compile(&compiled.atoms);
  // Atoms are lower-cased beyond ASCII, event values only within it.
  const auto ascii = [](const std::string& atom) {
    return std::ranges::all_of(atom, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (compiled.atoms.empty() || !std::ranges::all_of(compiled.atoms, ascii)) {
    compiled.atoms.clear();
    return compiled;
  }
  for (const std::string& atom : compiled.atoms) compiled.atom_bigrams.emplace_back().add_literal(atom);
  compiled.prefilter = std::move(prefilter);
  return compiled;
}

enum class Modifier {
  contains, startswith, endswith, all, re, cidr, gt, gte, lt, lte, exists, fieldref, base64, base64offset,
  windash, cased
};

constexpr std::pair<std::string_view, Modifier> kModifiers[] = {
    {"contains", Modifier::contains}, {"startswith", Modifier::startswith}, {"endswith", Modifier::endswith},
    {"all", Modifier::all},           {"re", Modifier::re},                 {"cidr", Modifier::cidr},
    {"gt", Modifier::gt},             {"gte", Modifier::gte},               {"lt", Modifier::lt},
    {"lte", Modifier::lte},           {"exists", Modifier::exists},         {"fieldref", Modifier::fieldref},
    {"base64", Modifier::base64},     {"base64offset", Modifier::base64offset},
    {"windash", Modifier::windash},   {"cased", Modifier::cased},
};

struct Modifiers {
  std::bitset<16> set;
  std::optional<SigmaValueMatcher::Operator> op;
  bool has(Modifier m) const { return set.test(static_cast<std::size_t>(m)); }
};

Result<Modifiers> read_modifiers(std::string_view names) {
  Modifiers modifiers;
  while (true) {
    const std::size_t bar = names.find('|');
    const std::string name = ascii_lowercase(names.substr(0, bar));
    const auto* known = std::ranges::find(kModifiers, name, &std::pair<std::string_view, Modifier>::first);
    if (known == std::end(kModifiers)) return fail(std::string("modifier ").append(name));
    modifiers.set.set(static_cast<std::size_t>(known->second));
    using Op = SigmaValueMatcher::Operator;
    switch (known->second) {
      case Modifier::gt: modifiers.op = Op::gt; break;
      case Modifier::gte: modifiers.op = Op::gte; break;
      case Modifier::lt: modifiers.op = Op::lt; break;
      case Modifier::lte: modifiers.op = Op::lte; break;
      default: break;
    }
    if (bar == std::string_view::npos) return modifiers;
    names.remove_prefix(bar + 1);
  }
}

SigmaVariantList text_patterns(const std::string& text, const Modifiers& m) {
  std::vector<std::string> variants;
  if (m.has(Modifier::base64offset)) {
    variants = base64_offset_forms(text);
  } else if (m.has(Modifier::base64)) {
    variants = {base64_encode(as_bytes(text), Base64Padding::required)};
  } else if (m.has(Modifier::windash)) {
    variants = expand_windash_variants(text);
  } else {
    variants = {text};
  }
  const bool cased = m.has(Modifier::cased) || m.has(Modifier::base64) || m.has(Modifier::base64offset);
  const bool contains = m.has(Modifier::contains);
  const bool starts = m.has(Modifier::startswith);
  const bool ends = m.has(Modifier::endswith);
  SigmaVariantList list;
  for (std::string& v : variants) {
    if (!cased) v = ascii_lowercase(v);
    if (starts && ends && !contains) {
      using Patterns = SigmaValueMatcher::PrefixSuffix::Patterns;
      list.push_back({SigmaValueMatcher::PrefixSuffix{std::make_shared<const Patterns>(
          Patterns{make_sigma_pattern(v + "*", cased), make_sigma_pattern("*" + v, cased)})}});
    } else if (contains || m.has(Modifier::base64offset)) {
      list.push_back({SigmaValueMatcher::Pattern{make_sigma_pattern("*" + v + "*", cased)}});
    } else if (starts) {
      list.push_back({SigmaValueMatcher::Pattern{make_sigma_pattern(v + "*", cased)}});
    } else if (ends) {
      list.push_back({SigmaValueMatcher::Pattern{make_sigma_pattern("*" + v, cased)}});
    } else {
      list.push_back({SigmaValueMatcher::Pattern{make_sigma_pattern(v, cased)}});
    }
  }
  return list;
}

Result<SigmaVariantList> compile_value(const json::Value& value, const Modifiers& m) {
  std::string text;
  switch (sigma_scalar_text(value, text)) {
    case SigmaScalar::nested: return fail("nested value");
    case SigmaScalar::null: return SigmaVariantList{{SigmaValueMatcher::Null{}}};
    case SigmaScalar::text: break;
  }
  if (m.has(Modifier::re)) {
    auto regex = compile_regex(text, m.has(Modifier::cased));
    if (!regex) return fail(std::move(regex.error()));
    return SigmaVariantList{{std::move(*regex)}};
  }
  if (m.has(Modifier::cidr)) {
    auto cidr = compile_cidr(text);
    if (!cidr) return fail(std::move(cidr.error()));
    return SigmaVariantList{{*cidr}};
  }
  if (m.op) {
    const auto number = read_number(text);
    if (!number) return fail(std::string("bad number ").append(text));
    return SigmaVariantList{{SigmaValueMatcher::Numeric{*m.op, *number}}};
  }
  if (m.has(Modifier::fieldref)) {
    return SigmaVariantList{
        {SigmaValueMatcher::FieldRef{ascii_lowercase(trim(text)), m.has(Modifier::cased)}}};
  }
  return text_patterns(text, m);
}

bool match_general(std::string_view pattern, std::string_view text, bool cased) {
  const std::vector<WildcardItem> items = wildcard_items(pattern);
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star_item;
  std::size_t star_text = 0;
  while (t < text.size()) {
    const std::size_t length = character_length(text, t);
    if (p < items.size()) {
      const WildcardItem& item = items[p];
      if (item.kind == WildcardItem::Kind::star) {
        star_item = p++;
        star_text = t;
        continue;
      }
      if (item.kind == WildcardItem::Kind::any || same_character(item.bytes, text.substr(t, length), cased)) {
        ++p;
        t += length;
        continue;
      }
    }
    if (!star_item) return false;
    p = *star_item + 1;
    star_text += character_length(text, star_text);
    t = star_text;
  }
  return std::all_of(items.begin() + static_cast<std::ptrdiff_t>(p), items.end(),
                     [](const WildcardItem& item) { return item.kind == WildcardItem::Kind::star; });
}

// Only stars between the segments: the leftmost place of each segment leaves the
// most room for the rest.
bool match_segments(const SigmaPattern& pattern, std::string_view text) {
  const std::vector<std::string>& segments = pattern.segments;
  std::size_t position = 0;
  std::size_t end = text.size();
  if (pattern.anchored_start) {
    if (!text.starts_with(segments.front())) return false;
    position = segments.front().size();
  }
  if (pattern.anchored_end) {
    if (!text.ends_with(segments.back()) || text.size() - segments.back().size() < position) return false;
    end = text.size() - segments.back().size();
  }
  const std::size_t first = pattern.anchored_start ? 1 : 0;
  const std::size_t last = segments.size() - (pattern.anchored_end ? 1 : 0);
  const std::string_view middle = text.substr(0, end);
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t found = middle.find(segments[i], position);
    if (found == std::string_view::npos) return false;
    position = found + segments[i].size();
  }
  return true;
}

bool match_one(const SigmaValueMatcher& matcher, const SigmaEvent::Value* value, const SigmaEvent& event) {
  using M = SigmaValueMatcher;
  return std::visit(
      [&]<class Kind>(const Kind& m) -> bool {
        if constexpr (std::same_as<Kind, M::Null>) {
          return value == nullptr || value->text.empty();
        } else if constexpr (std::same_as<Kind, M::Exists>) {
          return (value != nullptr && !value->text.empty()) == m.expected;
        } else {
          if (value == nullptr) return false;
          if constexpr (std::same_as<Kind, M::Pattern>) {
            return match_sigma_pattern(m.pattern, *value);
          } else if constexpr (std::same_as<Kind, M::PrefixSuffix>) {
            return match_sigma_pattern(m.patterns->prefix, *value) && match_sigma_pattern(m.patterns->suffix, *value);
          } else if constexpr (std::same_as<Kind, M::Regex>) {
            if (m.prefilter == nullptr) return RE2::PartialMatch(value->text, *m.regex);
            std::vector<int> present;
            for (std::size_t i = 0; i < m.atoms.size(); ++i) {
              if (m.atom_bigrams[i].within(value->bigrams) &&
                  std::string_view(value->folded).find(m.atoms[i]) != std::string_view::npos) {
                present.push_back(static_cast<int>(i));
              }
            }
            return !present.empty() && m.prefilter->FirstMatch(value->text, present) >= 0;
          } else if constexpr (std::same_as<Kind, M::Cidr>) {
            const auto address = read_ip_address(trim(value->text));
            return address && prefix_contains(m, *address);
          } else if constexpr (std::same_as<Kind, M::Numeric>) {
            const auto number = read_number(value->text);
            if (!number) return false;
            switch (m.op) {
              case M::Operator::gt: return *number > m.number;
              case M::Operator::gte: return *number >= m.number;
              case M::Operator::lt: return *number < m.number;
              case M::Operator::lte: return *number <= m.number;
            }
            return false;
          } else {
            static_assert(std::same_as<Kind, M::FieldRef>);
            const SigmaEvent::Value* other = event.find(m.field);
            return other != nullptr && equal_bytes(value->text, other->text, m.cased);
          }
        }
      },
      matcher.kind);
}

bool match_field(const SigmaFieldMatcher& matcher, const SigmaEvent& event) {
  const SigmaEvent::Value* value = event.find(matcher.field);
  const auto holds = [&](const SigmaVariantList& list) { return match_sigma_value(list, value, event); };
  return matcher.all ? std::ranges::all_of(matcher.values, holds) : std::ranges::any_of(matcher.values, holds);
}

SigmaEvent::Value prepared_value(std::string_view key, std::string_view text, std::string folded) {
  SigmaEvent::Value value{key, text, std::move(folded), {}, false};
  value.bigrams = sigma_bigram_filter(value.folded);
  return value;
}

}  // namespace

SigmaBigramFilter sigma_bigram_filter(std::string_view text) {
  SigmaBigramFilter filter;
  for (std::size_t i = 1; i < text.size(); ++i) {
    filter.set(bigram_hash(static_cast<unsigned char>(text[i - 1]), static_cast<unsigned char>(text[i])));
  }
  return filter;
}

void SigmaBigramSet::add_literal(std::string_view literal) {
  for (std::size_t i = 1; i < literal.size() && count < kMaxHashes; ++i) {
    const std::uint16_t h =
        bigram_hash(static_cast<unsigned char>(literal[i - 1]), static_cast<unsigned char>(literal[i]));
    if (std::find(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(count), h) ==
        hashes.begin() + static_cast<std::ptrdiff_t>(count)) {
      hashes[count++] = h;
    }
  }
}

bool SigmaBigramSet::within(const SigmaBigramFilter& filter) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (!filter.test(hashes[i])) return false;
  }
  return true;
}

SigmaPattern make_sigma_pattern(std::string text, bool cased) {
  SigmaPattern pattern{cased ? std::move(text) : ascii_lowercase(text), cased, SigmaPattern::Shape::general, {}, {},
                       false, false, {}};
  const std::vector<WildcardItem> items = wildcard_items(pattern.text);
  if (std::ranges::any_of(items, [](const WildcardItem& i) { return i.kind == WildcardItem::Kind::any; })) {
    return pattern;
  }
  // The literal runs between stars (a run of stars matches what one star does).
  std::vector<std::string> runs;
  bool in_run = false;
  for (const WildcardItem& item : items) {
    if (item.kind == WildcardItem::Kind::star) {
      in_run = false;
      continue;
    }
    if (!in_run) runs.emplace_back();
    in_run = true;
    runs.back() += item.bytes;
  }
  const bool leading = !items.empty() && items.front().kind == WildcardItem::Kind::star;
  const bool trailing = !items.empty() && items.back().kind == WildcardItem::Kind::star;
  if (runs.empty()) runs.emplace_back();
  using Shape = SigmaPattern::Shape;
  if (runs.size() == 1) {
    pattern.shape = leading ? (trailing ? Shape::contains : Shape::suffix) : (trailing ? Shape::prefix : Shape::exact);
    pattern.literal = runs.front();
  } else {
    pattern.shape = Shape::segments;
    pattern.anchored_start = !leading;
    pattern.anchored_end = !trailing;
  }
  if (!cased) {
    for (const std::string& run : runs) {
      pattern.bigrams.add_literal(run);
    }
  }
  if (pattern.shape == Shape::segments) pattern.segments = std::move(runs);
  return pattern;
}

std::vector<std::string> sigma_pattern_literals(const SigmaPattern& pattern) {
  std::vector<std::string> runs;
  bool in_run = false;
  for (const WildcardItem& item : wildcard_items(pattern.text)) {
    if (item.kind != WildcardItem::Kind::literal) {
      in_run = false;
      continue;
    }
    if (!in_run) runs.emplace_back();
    in_run = true;
    runs.back() += item.bytes;
  }
  for (std::string& run : runs) run = ascii_lowercase(run);
  return runs;
}

SigmaEvent::SigmaEvent(const SigmaFieldMap& fields) {
  values_.reserve(fields.size());
  for (const auto& [key, text] : fields) add(key, text);
  finish();
}

SigmaEvent::SigmaEvent(std::span<const Field> fields) {
  values_.reserve(fields.size());
  for (const auto& [key, text] : fields) add(key, text);
  finish();
}

void SigmaEvent::finish() {
  product_ = find("product");
  for (const Value& value : values_) bigrams_ |= value.bigrams;
}

void SigmaEvent::add(std::string_view key, std::string_view text) {
  // Log lines carry the same text under several keys: fold and scan it once.
  const auto same = std::ranges::find(values_, text, &Value::text);
  if (same == values_.end()) {
    values_.push_back(prepared_value(key, text, ascii_lowercase(text)));
    return;
  }
  Value copy = *same;
  copy.key = key;
  copy.repeats = true;
  values_.push_back(std::move(copy));
}

const SigmaEvent::Value* SigmaEvent::find(std::string_view key) const {
  for (const Value& value : values_) {
    if (value.key.size() == key.size() && value.key == key) return &value;
  }
  return nullptr;
}

const SigmaEvent::Value& SigmaEvent::keyword_text() const {
  if (!keyword_text_) {
    std::string joined;
    for (const Value& value : values_) {
      if (&value != values_.data()) joined += '\n';
      joined += value.folded;
    }
    keyword_text_ = prepared_value({}, {}, std::move(joined));
    keyword_text_->text = keyword_text_->folded;
  }
  return *keyword_text_;
}

SigmaScalar sigma_scalar_text(const json::Value& value, std::string& text) {
  if (value.is_null()) return SigmaScalar::null;
  if (value.is_array() || value.is_object()) return SigmaScalar::nested;
  text = value.is_string() ? value.get<std::string>() : value.dump();
  return SigmaScalar::text;
}

Result<SigmaSelection> compile_sigma_selection(const json::Value& value) {
  SigmaSelection selection;
  if (value.is_object()) {
    auto matchers = compile_sigma_values(value);
    if (!matchers) return fail(std::move(matchers.error()));
    selection.maps.push_back(std::move(*matchers));
    return selection;
  }
  if (!value.is_array()) return fail("selection is not a map or list");
  if (std::ranges::all_of(value, [](const json::Value& e) { return e.is_object(); })) {
    for (const json::Value& element : value) {
      auto matchers = compile_sigma_values(element);
      if (!matchers) return fail(std::move(matchers.error()));
      selection.maps.push_back(std::move(*matchers));
    }
    return selection;
  }
  selection.kind = SigmaSelection::Kind::keywords;
  for (const json::Value& element : value) {
    std::string text;
    if (sigma_scalar_text(element, text) != SigmaScalar::text) return fail("mixed selection list");
    selection.keywords.push_back(ascii_lowercase(text));
    selection.keyword_patterns.push_back(make_sigma_pattern("*" + selection.keywords.back() + "*", false));
  }
  return selection;
}

Result<std::vector<SigmaFieldMatcher>> compile_sigma_values(const json::Value& object) {
  std::vector<SigmaFieldMatcher> matchers;
  for (const auto& [member, value] : object.items()) {
    const std::string_view name = member;
    const std::size_t bar = name.find('|');
    SigmaFieldMatcher matcher;
    matcher.field = ascii_lowercase(name.substr(0, bar));
    Modifiers modifiers;
    if (bar != std::string_view::npos) {
      auto read = read_modifiers(name.substr(bar + 1));
      if (!read) return fail(std::move(read.error()));
      modifiers = *read;
    }
    matcher.all = modifiers.has(Modifier::all);
    std::vector<const json::Value*> values;
    if (value.is_array()) {
      for (const json::Value& element : value) values.push_back(&element);
    } else {
      values.push_back(&value);
    }
    for (const json::Value* v : values) {
      if (modifiers.has(Modifier::exists)) {
        if (!v->is_boolean()) return fail("exists expects bool");
        matcher.values.push_back({{SigmaValueMatcher::Exists{v->get<bool>()}}});
        continue;
      }
      auto list = compile_value(*v, modifiers);
      if (!list) return fail(std::move(list.error()));
      matcher.values.push_back(std::move(*list));
    }
    matchers.push_back(std::move(matcher));
  }
  return matchers;
}

std::vector<std::string> base64_offset_forms(std::string_view text) {
  static constexpr std::size_t kDropStart[] = {0, 2, 3};
  static constexpr std::size_t kDropEnd[] = {0, 3, 2};
  std::vector<std::string> forms;
  for (std::size_t i = 0; i < 3; ++i) {
    Bytes bytes(i, 0);
    bytes.insert(bytes.end(), text.begin(), text.end());
    const std::string encoded = base64_encode(bytes, Base64Padding::required);
    const std::size_t start = kDropStart[i];
    const std::size_t end_drop = kDropEnd[(i + text.size()) % 3];
    if (encoded.size() <= start + end_drop) continue;
    std::string form = encoded.substr(start, encoded.size() - start - end_drop);
    if (std::ranges::find(forms, form) == forms.end()) forms.push_back(std::move(form));
  }
  if (forms.empty()) forms.push_back(base64_encode(as_bytes(text), Base64Padding::required));
  return forms;
}

std::vector<std::string> expand_windash_variants(std::string_view text) {
  static constexpr std::string_view kDashes[] = {"-", "\u2013", "\u2014", "\u2015", "/"};
  const auto dash_at = [](std::string_view s, std::size_t i) -> std::optional<std::string_view> {
    for (std::string_view d : kDashes) {
      if (s.substr(i).starts_with(d)) return d;
    }
    return std::nullopt;
  };
  std::vector<std::string> variants{std::string(text)};
  const auto add = [&](std::string v) {
    if (std::ranges::find(variants, v) == variants.end()) variants.push_back(std::move(v));
  };
  for (std::string_view c : kDashes) {
    std::string s;
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] == ' ' && i + 1 < text.size()) {
        if (const auto dash = dash_at(text, i + 1)) {
          s += ' ';
          s += c;
          i += 1 + dash->size();
          continue;
        }
      }
      s += text[i++];
    }
    std::string t = s;
    if (const auto dash = dash_at(s, 0)) t = std::string(c) + s.substr(dash->size());
    add(std::move(s));
    add(std::move(t));
  }
  return variants;
}

bool wildcard_match(std::string_view pattern, std::string_view text, bool cased) {
  return match_general(pattern, text, cased);
}

bool match_sigma_pattern(const SigmaPattern& pattern, const SigmaEvent::Value& value) {
  const std::string_view text = pattern.cased ? value.text : std::string_view(value.folded);
  const std::string_view literal = pattern.literal;
  if (!pattern.cased && !pattern.bigrams.within(value.bigrams)) return false;
  switch (pattern.shape) {
    case SigmaPattern::Shape::exact: return text == literal;
    case SigmaPattern::Shape::prefix: return text.starts_with(literal);
    case SigmaPattern::Shape::suffix: return text.ends_with(literal);
    case SigmaPattern::Shape::contains: return text.find(literal) != std::string_view::npos;
    case SigmaPattern::Shape::segments: return match_segments(pattern, text);
    case SigmaPattern::Shape::general: return match_general(pattern.text, text, true);
  }
  return false;
}

bool match_sigma_value(const SigmaVariantList& variants, const SigmaEvent::Value* value, const SigmaEvent& event) {
  return std::ranges::any_of(variants, [&](const SigmaValueMatcher& m) { return match_one(m, value, event); });
}

bool match_sigma_selection(const SigmaSelection& selection, const SigmaEvent& event) {
  if (selection.kind == SigmaSelection::Kind::keywords) {
    if (selection.keyword_patterns.empty()) return false;
    const SigmaEvent::Value& joined = event.keyword_text();
    return std::ranges::any_of(selection.keyword_patterns,
                               [&](const SigmaPattern& p) { return match_sigma_pattern(p, joined); });
  }
  return std::ranges::any_of(selection.maps, [&](const std::vector<SigmaFieldMatcher>& map) {
    return std::ranges::all_of(map, [&](const SigmaFieldMatcher& m) { return match_field(m, event); });
  });
}

}  // namespace tarvexo::siem::sigma
