#include "dlp/dlp_detectors.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "dlp/dlp_incident.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

// Word boundaries and white space must be Unicode-aware, so a digit run glued to a
// letter of any script has no boundary there: RE2 knows only ASCII \b and \s, and
// PCRE2's UCP \w differs from letters, marks, digits and connectors, so \b is spelt
// out as look-arounds over exactly that class.
#define TX_WORD "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"
#define TX_BOUNDARY "(?:(?<!" TX_WORD ")(?=" TX_WORD ")|(?<=" TX_WORD ")(?!" TX_WORD "))"

constexpr const char* kCardPattern =
    "(?:" TX_BOUNDARY "|\\s)([234569][0-9]{3}(?:[ \\-]?[0-9]{4}){2,3}(?:[ \\-]?[0-9]{1,4})?)" TX_BOUNDARY;
constexpr const char* kIbanPattern =
    "(?i)" TX_BOUNDARY "TR[0-9]{2}(?:[ \\-]?[0-9]{4}){5}[ \\-]?[0-9]{2}" TX_BOUNDARY
    "|" TX_BOUNDARY "TR[0-9]{24}" TX_BOUNDARY;

#undef TX_BOUNDARY
#undef TX_WORD

struct SharedPattern {
  pcre2_code* code = nullptr;
};

// Compiled once per process and never freed: threads share it read-only, and each
// search brings its own match data.
SharedPattern compile_shared(const char* pattern, const char* fatal_text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                                   &offset, nullptr);
  if (code == nullptr) {
    std::fprintf(stderr, "%s\n", fatal_text);
    std::abort();
  }
  // Without JIT the interpreter still matches correctly, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return SharedPattern{code};
}

const SharedPattern& card_number_regex() {
  static const SharedPattern pattern = compile_shared(kCardPattern, "valid cc regex");
  return pattern;
}

const SharedPattern& tr_iban_regex() {
  static const SharedPattern pattern = compile_shared(kIbanPattern, "valid iban regex");
  return pattern;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The span of `group` of the next match at or after `position`; none at the end.
// A match without the group is reported as an empty span at its end, so the caller
// moves on. The shared patterns never match empty.
std::optional<std::pair<ByteSpan, std::size_t>> next_match(const SharedPattern& pattern,
                                                           std::string_view text,
                                                           std::size_t position, int group,
                                                           pcre2_match_data* data) {
  if (position > text.size()) return std::nullopt;
  const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             position, 0, data, nullptr);
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  const std::size_t match_end = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
  if (rc <= group || ovector[2 * group] == PCRE2_UNSET) {
    return std::pair{ByteSpan{match_end, match_end}, match_end};
  }
  return std::pair{ByteSpan{ovector[2 * group], ovector[2 * group + 1]}, match_end};
}

std::vector<ByteSpan> candidate_spans(const SharedPattern& pattern, std::string_view text,
                                      int group) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr));
  std::vector<ByteSpan> spans;
  std::size_t position = 0;
  while (auto found = next_match(pattern, text, position, group, data.get())) {
    if (found->first.end > found->first.start) spans.push_back(found->first);
    position = found->second;
  }
  return spans;
}

std::string_view span_text(std::string_view text, ByteSpan span) {
  return text.substr(span.start, span.end - span.start);
}

std::string ascii_digits_of(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (is_ascii_digit(c)) digits.push_back(c);
  }
  return digits;
}

bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

std::string normalize_iban(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

std::string iban_sample(std::string_view match) {
  const std::string normal = normalize_iban(match);
  if (normal.size() < 8) return "TR****";
  return normal.substr(0, 4) + " **** **** **** " + normal.substr(normal.size() - 4);
}

// An entry of a policy list as the detectors take it: trimmed, and within its cap.
std::string_view trimmed_pattern(std::string_view entry) {
  const std::string_view trimmed = trim(entry);
  return trimmed.size() >= 1 && trimmed.size() <= kMaxPatternBytes ? trimmed : std::string_view{};
}

// The custom patterns and keyword masks of one policy, compiled once and shared
// read-only; the policy's lists are the key.
struct CompiledPolicyPatterns {
  std::vector<std::string> keywords;
  std::vector<std::string> regexes;
  std::vector<std::unique_ptr<RE2>> custom;        // compiled custom patterns, in order
  std::vector<std::unique_ptr<RE2>> keyword_masks;  // compiled keyword masks, in order
};

// RE2 budgets its memory rather than its program size: `max_mem` bounds the
// compiled program together with its automaton caches, so a pattern over budget
// fails to compile and is skipped.
std::unique_ptr<RE2> compile_limited(std::string_view pattern, std::int64_t max_mem, bool literal,
                                     bool case_sensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(max_mem);
  options.set_literal(literal);
  options.set_case_sensitive(case_sensitive);
  auto compiled = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

std::shared_ptr<const CompiledPolicyPatterns> build_patterns(const DlpPolicyConfig& policy) {
  auto built = std::make_shared<CompiledPolicyPatterns>();
  built->keywords = policy.custom_keywords;
  built->regexes = policy.custom_regexes;
  const std::size_t regex_count = std::min(policy.custom_regexes.size(), kMaxDetectedPatterns);
  for (std::size_t i = 0; i < regex_count; ++i) {
    const std::string_view pattern = trimmed_pattern(policy.custom_regexes[i]);
    built->custom.push_back(pattern.empty() ? nullptr
                                            : compile_limited(pattern, kMaxPatternProgramBytes, false, true));
  }
  const std::size_t keyword_count = std::min(policy.custom_keywords.size(), kMaxDetectedKeywords);
  for (std::size_t i = 0; i < keyword_count; ++i) {
    const std::string_view keyword = trim(policy.custom_keywords[i]);
    built->keyword_masks.push_back(
        count_scalars(decode_utf8_lossy(keyword)) < kMinKeywordBytes
            ? nullptr
            : compile_limited(keyword, kMaxKeywordProgramBytes, true, false));
  }
  return built;
}

std::shared_ptr<const CompiledPolicyPatterns> policy_patterns(const DlpPolicyConfig& policy) {
  static std::mutex mutex;
  static std::shared_ptr<const CompiledPolicyPatterns> last;
  {
    std::lock_guard lock(mutex);
    if (last && last->keywords == policy.custom_keywords && last->regexes == policy.custom_regexes) {
      return last;
    }
  }
  auto built = build_patterns(policy);
  std::lock_guard lock(mutex);
  last = built;
  return built;
}

// Counts the non-overlapping matches of `pattern` up to `cap`; `first` gets the first.
std::size_t count_matches(const RE2& pattern, std::string_view text, std::size_t cap,
                          std::string_view& first) {
  std::size_t count = 0;
  std::size_t position = 0;
  re2::StringPiece match;
  const re2::StringPiece whole(text.data(), text.size());
  while (count < cap && position <= text.size() &&
         pattern.Match(whole, position, text.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    if (count == 0) first = std::string_view(match.data(), match.size());
    ++count;
    position = start + match.size();
    if (match.empty()) {
      if (position >= text.size()) break;
      std::size_t length = 1;
      (void)decode_scalar(text.substr(position), length);
      position += length == 0 ? 1 : length;
    }
  }
  return count;
}

void replace_all(const RE2& pattern, std::string& text, std::string_view token) {
  std::string rewrite;
  for (char c : token) {
    if (c == '\\') rewrite.push_back('\\');
    rewrite.push_back(c);
  }
  RE2::GlobalReplace(&text, pattern, rewrite);
}

struct Detector {
  const char* rule_type;
  const char* severity;
};
constexpr std::array<Detector, 6> kDetectors{{{"tckn", "critical"},
                                               {"tr_iban", "high"},
                                               {"credit_card", "critical"},
                                               {"vkn", "high"},
                                               {"keyword", "high"},
                                               {"custom_regex", "high"}}};

struct Tally {
  std::uint64_t count = 0;
  std::string sample;
  void add(std::uint64_t n, std::string candidate_sample) {
    count += n;
    if (sample.empty()) sample = std::move(candidate_sample);
  }
};

std::vector<ByteSpan> valid_vkn_spans(std::string_view text) {
  std::vector<ByteSpan> spans;
  for (const ByteSpan& span : find_digit_runs(text, 10)) {
    if (is_valid_vkn(span_text(text, span)) && has_vkn_context(text, span.start)) spans.push_back(span);
  }
  return spans;
}

}  // namespace

std::vector<ByteSpan> card_candidate_spans(std::string_view text) {
  return candidate_spans(card_number_regex(), text, 1);
}

std::vector<ByteSpan> iban_candidate_spans(std::string_view text) {
  return candidate_spans(tr_iban_regex(), text, 0);
}

std::vector<ByteSpan> find_digit_runs(std::string_view text, std::size_t n) {
  std::vector<ByteSpan> spans;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    const bool open_before = i == 0 || !is_ascii_alpha(text[i - 1]);
    const bool open_after = end == text.size() || !is_ascii_alpha(text[end]);
    if (end - i == n && open_before && open_after) spans.push_back({i, end});
    i = end;
  }
  return spans;
}

bool is_valid_tckn(std::string_view c) {
  if (c.size() != 11 || !all_ascii_digits(c) || c[0] == '0') return false;
  auto d = [&](std::size_t i) { return c[i - 1] - '0'; };
  const int odd = d(1) + d(3) + d(5) + d(7) + d(9);
  const int even = d(2) + d(4) + d(6) + d(8);
  const int tenth = ((7 * odd - even) % 10 + 10) % 10;
  if (d(10) != tenth) return false;
  int sum = 0;
  for (std::size_t i = 1; i <= 10; ++i) sum += d(i);
  return d(11) == sum % 10;
}

bool is_valid_vkn(std::string_view c) {
  if (c.size() != 10 || !all_ascii_digits(c)) return false;
  int sum = 0;
  for (int i = 0; i < 9; ++i) {
    const int t = (c[i] - '0' + 9 - i) % 10;
    int v = (t * (1 << (9 - i))) % 9;
    if (t != 0 && v == 0) v = 9;
    sum += v;
  }
  return (10 - sum % 10) % 10 == c[9] - '0';
}

bool is_valid_tr_iban(std::string_view candidate) {
  const std::string normal = normalize_iban(candidate);
  if (normal.size() != 26 || !normal.starts_with("TR") || !all_ascii_digits(normal.substr(2))) {
    return false;
  }
  const std::string rotated = normal.substr(4) + normal.substr(0, 4);
  int r = 0;
  for (char c : rotated) {
    r = is_ascii_digit(c) ? (10 * r + (c - '0')) % 97 : (100 * r + (c - 55)) % 97;
  }
  return r == 1;
}

bool is_valid_card_number(std::string_view candidate) {
  const std::string digits = ascii_digits_of(candidate);
  if (digits.size() < 13 || digits.size() > 19) return false;
  const int two = std::stoi(digits.substr(0, 2));
  const int four = std::stoi(digits.substr(0, 4));
  const bool issuer = digits[0] == '4' || (two >= 51 && two <= 55) || (four >= 2221 && four <= 2720) ||
                      two == 34 || two == 37 || two == 65 || four == 9792;
  if (!issuer) return false;
  int sum = 0;
  bool double_it = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (double_it) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    double_it = !double_it;
  }
  return sum % 10 == 0;
}

bool has_vkn_context(std::string_view text, std::size_t start) {
  start = std::min(start, text.size());
  const std::size_t from = start > kVknContextBytes ? start - kVknContextBytes : 0;
  const std::string window = ascii_lowercase(decode_utf8_lossy(text.substr(from, start - from)));
  return contains_any(window, {"vkn", "vergi", "tax"});
}

std::string redact_sample(std::string_view text, std::size_t keep_first, std::size_t keep_last) {
  const std::string valid = decode_utf8_lossy(text);
  const std::size_t n = count_scalars(valid);
  if (keep_first + keep_last >= n) return std::string(n, '*');
  const std::string_view head = truncate_scalars(valid, keep_first);
  std::string_view rest = valid;
  rest.remove_prefix(truncate_scalars(valid, n - keep_last).size());
  return std::string(head) + std::string(n - keep_first - keep_last, '*') + std::string(rest);
}

std::string replace_spans(std::string_view text, const std::vector<ByteSpan>& spans,
                          std::string_view token) {
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  for (const ByteSpan& span : spans) {
    if (span.start < p || span.end > text.size() || span.end < span.start) continue;
    out.append(text.substr(p, span.start - p));
    out.append(token);
    p = span.end;
  }
  out.append(text.substr(p));
  return out;
}

std::optional<ByteSpan> next_valid_card_span(CardMatches& matches) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(card_number_regex().code, nullptr));
  while (auto found = next_match(card_number_regex(), matches.text, matches.position, 1, data.get())) {
    matches.position = found->second;
    const ByteSpan span = found->first;
    if (span.end > span.start && is_valid_card_number(span_text(matches.text, span))) return span;
  }
  matches.position = matches.text.size() + 1;
  return std::nullopt;
}

std::vector<DlpFinding> detect_sensitive_data(std::string_view text, const DlpPolicyConfig& policy) {
  std::array<Tally, kDetectors.size()> tallies;
  if (policy.detect_tckn) {
    for (const ByteSpan& span : find_digit_runs(text, 11)) {
      const std::string_view run = span_text(text, span);
      if (is_valid_tckn(run)) tallies[0].add(1, redact_sample(run, 3, 2));
    }
  }
  if (policy.detect_iban) {
    for (const ByteSpan& span : iban_candidate_spans(text)) {
      const std::string_view match = span_text(text, span);
      if (is_valid_tr_iban(match)) tallies[1].add(1, iban_sample(match));
    }
  }
  if (policy.detect_credit_card) {
    for (const ByteSpan& span : card_candidate_spans(text)) {
      const std::string_view candidate = span_text(text, span);
      if (is_valid_card_number(candidate)) tallies[2].add(1, redact_sample(ascii_digits_of(candidate), 4, 4));
    }
  }
  if (policy.detect_vkn) {
    for (const ByteSpan& span : valid_vkn_spans(text)) {
      tallies[3].add(1, redact_sample(span_text(text, span), 2, 2));
    }
  }
  if (!policy.custom_keywords.empty()) {
    const std::string lowered = ascii_lowercase(text);
    const std::size_t count = std::min(policy.custom_keywords.size(), kMaxDetectedKeywords);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view trimmed = trim(policy.custom_keywords[i]);
      if (trimmed.size() < kMinKeywordBytes) continue;
      const std::string needle = ascii_lowercase(trimmed);
      std::uint64_t hits = 0;
      for (std::size_t at = lowered.find(needle); at != std::string::npos;
           at = lowered.find(needle, at + needle.size())) {
        ++hits;
      }
      if (hits > 0) tallies[4].add(hits, sanitize_text_field(policy.custom_keywords[i], 32));
    }
  }
  if (!policy.custom_regexes.empty()) {
    const auto patterns = policy_patterns(policy);
    for (const auto& pattern : patterns->custom) {
      if (!pattern) continue;
      std::string_view first;
      const std::size_t hits = count_matches(*pattern, text, kMaxPatternMatchesCounted, first);
      if (hits > 0) tallies[5].add(hits, redact_sample(sanitize_text_field(first, 24), 2, 2));
    }
  }
  std::vector<DlpFinding> findings;
  for (std::size_t i = 0; i < kDetectors.size(); ++i) {
    if (tallies[i].count == 0) continue;
    findings.push_back(DlpFinding{kDetectors[i].rule_type, kDetectors[i].severity,
                                  std::move(tallies[i].sample), tallies[i].count});
  }
  return findings;
}

std::string mask_sensitive_text(std::string_view text, const DlpPolicyConfig& policy) {
  std::string out(text);
  if (policy.detect_tckn) {
    std::vector<ByteSpan> spans;
    for (const ByteSpan& span : find_digit_runs(out, 11)) {
      if (is_valid_tckn(span_text(out, span))) spans.push_back(span);
    }
    out = replace_spans(out, spans, "[TCKN-MASKELENDI]");
  }
  if (policy.detect_iban) {
    std::vector<ByteSpan> spans;
    for (const ByteSpan& span : iban_candidate_spans(out)) {
      if (is_valid_tr_iban(span_text(out, span))) spans.push_back(span);
    }
    out = replace_spans(out, spans, "[IBAN-MASKELENDI]");
  }
  if (policy.detect_credit_card) {
    std::vector<ByteSpan> spans;
    CardMatches matches{out};
    while (auto span = next_valid_card_span(matches)) spans.push_back(*span);
    out = replace_spans(out, spans, "[KART-MASKELENDI]");
  }
  if (policy.detect_vkn) out = replace_spans(out, valid_vkn_spans(out), "[VKN-MASKELENDI]");
  if (!policy.custom_keywords.empty() || !policy.custom_regexes.empty()) {
    const auto patterns = policy_patterns(policy);
    for (const auto& mask : patterns->keyword_masks) {
      if (mask) replace_all(*mask, out, "[GIZLI-VERI]");
    }
    for (const auto& pattern : patterns->custom) {
      if (pattern) replace_all(*pattern, out, "[DLP-MASKELENDI]");
    }
  }
  return out;
}

std::uint64_t total_matched_count(const std::vector<DlpFinding>& findings) {
  std::uint64_t total = 0;
  for (const DlpFinding& finding : findings) total += finding.matched_count;
  return total;
}

}  // namespace tarvexo::dlp
