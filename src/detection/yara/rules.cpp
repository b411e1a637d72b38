#include "detection/yara/rules.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <mutex>

#include "foundation/log.hpp"
#include "foundation/result.hpp"
#include "foundation/text.hpp"

namespace tarvexo::detection::yara {
namespace {

// RE2 instructions are 8 bytes each; the program limit is stated in bytes.
constexpr std::size_t kRegexInstructionBytes = 8;

bool is_rule_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// Words separated by Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  text = trim_start(text);
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size()) {
      std::string_view rest = text.substr(end);
      if (trim_start(rest).size() != rest.size()) break;
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    words.push_back(text.substr(0, end));
    text = trim_start(text.substr(end));
  }
  return words;
}

// Unsigned hexadecimal, an optional "+" in front; nothing beyond `limit`.
std::optional<std::uint64_t> parse_hex_number(std::string_view text, std::uint64_t limit) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = is_ascii_digit(c) ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > limit) return std::nullopt;
  }
  return value;
}

bool ends_in_equals(std::string_view text_before) { return trim_end(text_before).ends_with('='); }

// --- comments ---------------------------------------------------------------------

// The text without its comments, and where they were, so that a place in the text
// can be told as a line of the text as written.
struct CleanedSource {
  std::string text;
  // Per comment taken out: where in `text` it was, and how many bytes it held.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;

  std::size_t written_line(std::string_view source, std::size_t offset) const {
    std::size_t written = offset;
    for (auto [at, removed] : cuts) {
      if (at > offset) break;
      written += removed;
    }
    written = std::min(written, source.size());
    return 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(written), '\n'));
  }
};

CleanedSource strip_comments(std::string_view text) {
  enum class State { normal, quoted, regex } state = State::normal;
  CleanedSource cleaned;
  std::string& out = cleaned.text;
  out.reserve(text.size());
  auto cut = [&](std::size_t from, std::size_t to) { cleaned.cuts.emplace_back(out.size(), to - from); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (state != State::normal) {
      out += c;
      if (c == '\\') {
        if (i + 1 < text.size()) out += text[++i];
      } else if (c == (state == State::quoted ? '"' : '/') || (c == '\n' && state == State::regex)) {
        state = State::normal;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      cut(i, close + 2);
      i = close + 1;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      auto newline = text.find('\n', i + 2);
      if (newline == std::string_view::npos) break;
      cut(i, newline);
      i = newline - 1;
      continue;
    }
    if (c == '/' && ends_in_equals(out)) state = State::regex;
    if (c == '"') state = State::quoted;
    out += c;
  }
  return cleaned;
}

// Where a double-quoted string, or a regular expression (a slash after an equals
// sign), that starts at `text[at]` ends: just past its closing quote or slash, or
// the end of the text when a quote is never closed. Nothing when neither starts
// there. Braces, dollar signs and keywords inside them mean nothing. A regular
// expression never runs past its line, so one left open costs only its own rule.
std::optional<std::size_t> quoted_or_regex_end(std::string_view text, std::size_t at) {
  const char opening = text[at];
  if (opening != '"' && (opening != '/' || !ends_in_equals(text.substr(0, at)))) return std::nullopt;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == opening) return i + 1;
    else if (text[i] == '\n' && opening == '/') return i;
  }
  return text.size();
}

// --- sections of a rule body ------------------------------------------------------

enum class SectionKind : std::uint8_t { meta, strings, condition };

struct SectionMarker {
  std::size_t start;
  std::size_t end;
  SectionKind kind;
};

constexpr std::array<std::pair<std::string_view, SectionKind>, 3> kSectionKeywords{{
    {"meta:", SectionKind::meta},
    {"strings:", SectionKind::strings},
    {"condition:", SectionKind::condition},
}};

std::vector<SectionMarker> find_section_markers(std::string_view body) {
  std::vector<SectionMarker> markers;
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < body.size()) {
    if (depth == 0 && (i == 0 || is_rule_space(body[i - 1]) || body[i - 1] == ':')) {
      std::size_t at = i;
      for (auto [keyword, kind] : kSectionKeywords) {
        if (body.substr(at).starts_with(keyword)) {
          markers.push_back({at, at + keyword.size(), kind});
          at += keyword.size();
        }
      }
      if (at != i) {
        i = at + 1;
        continue;
      }
    }
    if (auto end = quoted_or_regex_end(body, i)) {
      i = *end;
      continue;
    }
    if (body[i] == '{') {
      ++depth;
    } else if (body[i] == '}' && depth > 0) {
      --depth;
    }
    ++i;
  }
  return markers;
}

struct RuleSections {
  std::string_view strings;
  std::string_view condition;
};

RuleSections read_sections(std::string_view body) {
  RuleSections sections;
  auto markers = find_section_markers(body);
  for (std::size_t m = 0; m < markers.size(); ++m) {
    std::size_t end = m + 1 < markers.size() ? markers[m + 1].start : body.size();
    std::string_view text = trim(body.substr(markers[m].end, end - markers[m].end));
    if (markers[m].kind == SectionKind::strings) sections.strings = text;
    if (markers[m].kind == SectionKind::condition) sections.condition = text;
  }
  return sections;
}

// --- string declarations ----------------------------------------------------------

std::vector<std::string_view> split_declarations(std::string_view text) {
  std::vector<std::string_view> declarations;
  bool hex = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (auto end = quoted_or_regex_end(text, i)) {
      i = *end - 1;
      continue;
    }
    char c = text[i];
    if (c == '{') {
      hex = true;
    } else if (c == '}') {
      hex = false;
    } else if (c == '$' && !hex) {
      std::string_view collected = trim(text.substr(start, i - start));
      if (!collected.empty() && collected.find('=') != std::string_view::npos) {
        declarations.push_back(collected);
        start = i;
      }
    }
  }
  if (std::string_view last = trim(text.substr(start)); !last.empty()) declarations.push_back(last);
  return declarations;
}

// Decodes the text after the opening quote; the rest after the closing quote is
// returned through `modifiers`.
std::optional<std::string> decode_text_value(std::string_view value, std::string_view& modifiers) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') {
      modifiers = value.substr(i + 1);
      return bytes;
    }
    if (c != '\\') {
      bytes += c;
      continue;
    }
    if (i + 1 == value.size()) {
      bytes += '\\';
      continue;
    }
    char escaped = value[++i];
    switch (escaped) {
      case 'n': bytes += '\n'; break;
      case 'r': bytes += '\r'; break;
      case 't': bytes += '\t'; break;
      case 'x': {
        auto byte = i + 2 < value.size() ? parse_hex_number(value.substr(i + 1, 2), 0xFF)
                                         : std::nullopt;
        if (byte) {
          bytes += static_cast<char>(*byte);
          i += 2;
        } else {
          bytes += 'x';
        }
        break;
      }
      default: bytes += escaped; break;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_xor_bounds(std::string_view inside) {
  inside = trim(inside);
  if (inside.empty()) return std::nullopt;
  auto hyphen = inside.find('-');
  if (hyphen == std::string_view::npos) {
    auto key = parse_u8_literal(inside);
    if (!key) return std::nullopt;
    return std::pair{*key, *key};
  }
  auto low = parse_u8_literal(inside.substr(0, hyphen));
  auto high = parse_u8_literal(inside.substr(hyphen + 1));
  if (!low || !high || *low > *high) return std::nullopt;
  return std::pair{*low, *high};
}

bool apply_text_modifier(std::string_view word, TextPattern& text, bool& ascii_asked) {
  if (word == "nocase") return text.nocase = true;
  if (word == "wide") return text.wide = true;
  if (word == "ascii") return ascii_asked = true;
  if (word == "fullword") return text.fullword = true;
  if (word == "base64") return text.base64 = true;
  if (word == "base64wide") return text.base64wide = true;
  if (word == "private") return true;
  if (word == "xor") {
    text.xor_range = std::pair<std::uint8_t, std::uint8_t>{0, 255};
    return true;
  }
  if (word.starts_with("xor(") && word.ends_with(')') && word.size() >= 5) {
    auto range = parse_xor_bounds(word.substr(4, word.size() - 5));
    if (!range) return false;
    text.xor_range = range;
    return true;
  }
  return false;
}

// A piece of rule text fit for a log line: at most kExcerptScalars characters,
// control characters shown as "?".
constexpr std::size_t kExcerptScalars = 40;

std::string log_excerpt(std::string_view text) {
  const std::string decoded = decode_utf8_lossy(text);
  std::string_view kept = truncate_scalars(decoded, kExcerptScalars);
  std::string out;
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t length = 1;
    const char32_t c = decode_scalar(kept.substr(i), length);
    if (is_control_scalar(c)) out += '?';
    else out.append(kept.substr(i, length));
    i += length;
  }
  if (kept.size() < decoded.size()) out += "...";
  return out;
}

std::string unknown_word(std::string_view what, std::string_view word) {
  return std::string(what) + " \"" + log_excerpt(word) + "\"";
}

Result<TextPattern> read_text_string(std::string_view value) {
  std::string_view modifiers;
  auto bytes = decode_text_value(value.substr(1), modifiers);
  if (!bytes) return fail("text without its closing quote");
  if (bytes->empty()) return fail("empty text");
  TextPattern text;
  text.bytes = std::move(*bytes);
  bool ascii_asked = false;
  std::string lowered = ascii_lowercase(modifiers);
  for (std::string_view word : split_words(lowered)) {
    if (!apply_text_modifier(word, text, ascii_asked)) return fail(unknown_word("unreadable modifier", word));
  }
  text.ascii = ascii_asked || !text.wide;
  return text;
}

Result<std::vector<HexToken>> read_hex_string(std::string_view value) {
  auto close = value.rfind('}');
  if (close == std::string_view::npos || close == 0) return fail("hex string without its closing brace");
  auto tokens = parse_hex_string(value.substr(1, close - 1));
  if (!tokens) return fail("unreadable hex string");
  return std::move(*tokens);
}

struct RegexFlags {
  bool nocase = false;
  bool multi_line = false;
  bool dot_all = false;
  bool fullword = false;
};

// The modifier words a regular expression takes, in any place.
bool read_regex_modifier(std::string_view word, RegexFlags& flags) {
  if (word == "wide" || word == "ascii" || word == "private") return true;
  if (word == "nocase") return flags.nocase = true;
  if (word == "fullword") return flags.fullword = true;
  return false;
}

// Flag letters, written straight after the closing slash or after a space.
bool read_regex_flag_letters(std::string_view word, RegexFlags& flags) {
  for (char c : word) {
    if (c == 'i') flags.nocase = true;
    else if (c == 'm') flags.multi_line = true;
    else if (c == 's') flags.dot_all = true;
    else return false;
  }
  return true;
}

Result<RegexPattern> read_regex_string(std::string_view value) {
  std::string pattern;
  std::size_t i = 1;
  bool closed = false;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      pattern += c;
      if (i + 1 < value.size()) pattern += value[++i];
      continue;
    }
    if (c == '/') {
      closed = true;
      break;
    }
    pattern += c;
  }
  if (!closed) return fail("regular expression without its closing slash");
  if (pattern.empty()) return fail("empty regular expression");
  RegexFlags flags;
  auto words = split_words(value.substr(i + 1));
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Only the first word may be flag letters; a modifier word there is read as one.
    bool ok = read_regex_modifier(words[w], flags) || (w == 0 && read_regex_flag_letters(words[w], flags));
    if (!ok) return fail(unknown_word(w == 0 ? "unreadable flags" : "unreadable modifier", words[w]));
  }
  // Latin-1 makes every pattern character and every \xHH stand for one byte, so
  // buffers that are not UTF-8 are searched byte for byte.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_case_sensitive(!flags.nocase);
  options.set_dot_nl(flags.dot_all);
  if (flags.multi_line) pattern.insert(0, "(?m)");
  auto regex = std::make_shared<const RE2>(pattern, options);
  if (!regex->ok()) return fail("regular expression that does not compile");
  if (static_cast<std::size_t>(regex->ProgramSize()) * kRegexInstructionBytes > kMaxRegexProgramBytes) {
    return fail("regular expression too large");
  }
  return RegexPattern{.regex = std::move(regex), .fullword = flags.fullword};
}

// The pattern of one declaration's value, by its first character.
Result<YaraPattern> read_pattern(std::string_view value) {
  auto as_pattern = [](auto&& read) -> Result<YaraPattern> {
    if (!read) return fail(std::move(read.error()));
    return YaraPattern(std::move(*read));
  };
  switch (value.front()) {
    case '"': return as_pattern(read_text_string(value));
    case '{': return as_pattern(read_hex_string(value));
    case '/': return as_pattern(read_regex_string(value));
    default: return fail("value is not a text, hex string or regular expression");
  }
}

Result<YaraString> read_declaration(std::string_view declaration) {
  auto equals = declaration.find('=');
  if (equals == std::string_view::npos) return fail(unknown_word("no equals sign in", declaration));
  std::string_view name = trim(declaration.substr(0, equals));
  std::string_view value = trim(declaration.substr(equals + 1));
  if (name.size() < 2 || name.front() != '$') return fail(unknown_word("unreadable string name", name));
  if (value.empty()) return fail("string " + log_excerpt(name) + ": no value");
  auto pattern = read_pattern(value);
  if (!pattern) return fail("string " + log_excerpt(name) + ": " + pattern.error().message);
  return YaraString{.name = std::string(name), .pattern = std::move(*pattern)};
}

Result<YaraRule> read_rule_body(std::string_view name, std::string_view body) {
  RuleSections sections = read_sections(body);
  if (sections.condition.empty()) return fail("no condition");
  YaraRule rule{.name = std::string(name), .strings = {}, .condition = std::string(sections.condition)};
  auto declarations = split_declarations(sections.strings);
  if (declarations.size() > kMaxStringsPerRule) declarations.resize(kMaxStringsPerRule);
  for (std::string_view declaration : declarations) {
    auto string = read_declaration(declaration);
    if (!string) return fail(std::move(string.error()));
    rule.strings.push_back(std::move(*string));
  }
  return rule;
}

// --- rule heads ---------------------------------------------------------------------

class RuleHeadReader {
 public:
  RuleHeadReader(std::string_view source, const CleanedSource& cleaned)
      : source_(source), cleaned_(cleaned), text_(cleaned.text) {}

  ReadYaraRules read_all() {
    while (true) {
      skip_space();
      if (pos_ >= text_.size()) break;
      const std::size_t head = pos_;
      bool is_private = false;
      bool is_global = false;
      while (true) {
        if (word_at("private")) {
          is_private = true;
        } else if (word_at("global")) {
          is_global = true;
        } else {
          break;
        }
        skip_space();
      }
      if (!word_at("rule")) {
        ++pos_;
        continue;
      }
      skip_space();
      std::size_t name_start = pos_;
      while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
      std::string_view name = text_.substr(name_start, pos_ - name_start);
      if (pos_ >= text_.size()) {
        drop(name, head, "the text ends in the rule's head");
        break;
      }
      std::size_t open = text_.find('{', pos_);
      if (open == std::string_view::npos) {
        drop(name, head, "no opening brace; the rest of the text is not read");
        break;
      }
      auto close = matching_brace(open);
      if (!close) {
        drop(name, head, "no closing brace; the rest of the text is not read");
        break;
      }
      if (name.empty()) {
        drop(name, head, "no name");
      } else if (auto rule = read_rule_body(name, text_.substr(open + 1, *close - open - 1))) {
        rule->is_private = is_private;
        rule->is_global = is_global;
        read_.rules.push_back(std::move(*rule));
      } else {
        drop(name, head, std::move(rule.error().message));
      }
      pos_ = *close + 1;
    }
    return std::move(read_);
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && is_rule_space(text_[pos_])) ++pos_;
  }

  // Consumes `word` when it starts a word here and white space follows it.
  bool word_at(std::string_view word) {
    bool starts_word = pos_ == 0 || is_rule_space(text_[pos_ - 1]) || text_[pos_ - 1] == '}';
    std::size_t after = pos_ + word.size();
    if (!starts_word || !text_.substr(pos_).starts_with(word) || after >= text_.size() ||
        !is_rule_space(text_[after])) {
      return false;
    }
    pos_ = after;
    return true;
  }

  // Braces count only outside quoted strings and regular expressions, as the body
  // is read.
  std::optional<std::size_t> matching_brace(std::size_t open) const {
    std::size_t depth = 1;
    for (std::size_t i = open + 1; i < text_.size(); ++i) {
      if (auto end = quoted_or_regex_end(text_, i)) {
        i = *end - 1;
      } else if (text_[i] == '{') {
        ++depth;
      } else if (text_[i] == '}' && --depth == 0) {
        return i;
      }
    }
    return std::nullopt;
  }

  void drop(std::string_view name, std::size_t head, std::string reason) {
    read_.dropped.push_back(
        {.name = std::string(name), .line = cleaned_.written_line(source_, head), .reason = std::move(reason)});
  }

  std::string_view source_;
  const CleanedSource& cleaned_;
  std::string_view text_;
  std::size_t pos_ = 0;
  ReadYaraRules read_;
};

// The policies whose dropped rules were logged lately, by a hash of their texts.
// Lock order: a leaf.
struct ReportedPolicies {
  std::mutex mutex;
  std::deque<std::size_t> hashes;
};

std::size_t hash_of_texts(std::span<const std::string_view> texts) {
  std::size_t hash = texts.size();
  for (std::string_view text : texts) {
    hash ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  }
  return hash;
}

// Whether these texts' dropped rules were logged lately; remembers them if not.
bool dropped_rules_logged_before(std::span<const std::string_view> texts) {
  static ReportedPolicies reported;
  const std::size_t key = hash_of_texts(texts);
  const std::scoped_lock lock(reported.mutex);
  if (std::ranges::find(reported.hashes, key) != reported.hashes.end()) return true;
  if (reported.hashes.size() == kRememberedRuleTexts) reported.hashes.pop_front();
  reported.hashes.push_back(key);
  return false;
}

}  // namespace

std::optional<std::uint8_t> parse_u8_literal(std::string_view text) {
  text = trim(text);
  if (text.starts_with("0x") || text.starts_with("0X")) {
    auto value = parse_hex_number(text.substr(2), 0xFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
  }
  return parse_unsigned_decimal<std::uint8_t>(text);
}

bool looks_like_yara_source(std::string_view text) {
  if (text.find("condition:") == std::string_view::npos) return false;
  for (auto at = text.find("rule"); at != std::string_view::npos; at = text.find("rule", at + 1)) {
    bool starts_word = at == 0 || is_rule_space(text[at - 1]) || text[at - 1] == '}';
    if (starts_word && at + 4 < text.size() && is_rule_space(text[at + 4])) return true;
  }
  return false;
}

ReadYaraRules read_yara_rules(std::string_view source) {
  const CleanedSource cleaned = strip_comments(source);
  return RuleHeadReader(source, cleaned).read_all();
}

std::vector<std::string> dropped_rule_warnings(std::span<const DroppedRule> dropped) {
  std::vector<std::string> lines;
  for (const DroppedRule& rule : dropped.first(std::min(dropped.size(), kMaxDroppedRuleWarnings))) {
    std::string line = rule.name.empty() ? "YARA rule without a name" : "YARA rule " + rule.name;
    line += " dropped (";
    if (rule.item != 0) line += "item " + std::to_string(rule.item) + ", ";
    line += "line " + std::to_string(rule.line) + "): " + rule.reason;
    lines.push_back(std::move(line));
  }
  if (dropped.size() > kMaxDroppedRuleWarnings) {
    lines.back() += "; " + std::to_string(dropped.size() - kMaxDroppedRuleWarnings) + " more rules dropped";
  }
  return lines;
}

std::vector<YaraRule> parse_yara_rules(std::string_view source) { return std::move(read_yara_rules(source).rules); }

void log_dropped_yara_rules(std::span<const DroppedRule> dropped, std::span<const std::string_view> texts) {
  if (dropped.empty() || dropped_rules_logged_before(texts)) return;
  for (const std::string& line : dropped_rule_warnings(dropped)) log_warn(kYaraLogTarget, line);
}

}  // namespace tarvexo::detection::yara
