#include "detection/yara/string_matching.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "foundation/encoding.hpp"
#include "foundation/text.hpp"

namespace tarvexo::detection::yara {
namespace {

std::uint8_t fold(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b | 0x20) : b; }

bool is_word_byte(std::uint8_t b) { return is_ascii_alnum(static_cast<char>(b)); }

// Neither the byte before [start, end) nor the byte at end is a letter or digit.
bool stands_alone(std::span<const std::uint8_t> buffer, std::size_t start, std::size_t end) {
  if (start > 0 && is_word_byte(buffer[start - 1])) return false;
  return end >= buffer.size() || !is_word_byte(buffer[end]);
}

// Appends one match; true when the list is full and the search must stop.
bool append_match(std::vector<StringMatch>& matches, std::size_t offset, std::size_t length) {
  matches.push_back({offset, length});
  return matches.size() >= kMaxMatchesPerString;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) { return as_bytes(text); }

// Knuth-Morris-Pratt failure links over the (folded) needle.
std::vector<std::size_t> failure_links(std::span<const std::uint8_t> needle) {
  std::vector<std::size_t> links(needle.size(), 0);
  std::size_t k = 0;
  for (std::size_t q = 1; q < needle.size(); ++q) {
    while (k > 0 && needle[k] != needle[q]) k = links[k - 1];
    if (needle[k] == needle[q]) ++k;
    links[q] = k;
  }
  return links;
}

std::size_t find_byte(std::span<const std::uint8_t> buffer, std::size_t from, std::uint8_t byte) {
  const void* hit = std::memchr(buffer.data() + from, byte, buffer.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer.data()) : buffer.size();
}

// Where a match may start: the next byte equal to the needle's first byte, or under
// nocase to either case of it. Each case keeps its own memchr cursor, so the buffer
// is still passed over once.
class CandidateFinder {
 public:
  CandidateFinder(std::span<const std::uint8_t> buffer, std::uint8_t first, bool nocase)
      : buffer_(buffer), lower_(first), upper_(first) {
    if (nocase && first >= 'a' && first <= 'z') upper_ = static_cast<std::uint8_t>(first & ~0x20);
  }

  std::size_t next(std::size_t from) {
    if (!lower_at_ || *lower_at_ < from) lower_at_ = find_byte(buffer_, from, lower_);
    if (upper_ == lower_) return *lower_at_;
    if (!upper_at_ || *upper_at_ < from) upper_at_ = find_byte(buffer_, from, upper_);
    return std::min(*lower_at_, *upper_at_);
  }

 private:
  std::span<const std::uint8_t> buffer_;
  std::uint8_t lower_;
  std::uint8_t upper_;
  std::optional<std::size_t> lower_at_;
  std::optional<std::size_t> upper_at_;
};

// Whether the budget's clock has passed; marks the budget when it has.
bool clock_passed(StringSearchBudget& budget) {
  if (!budget.deadline || std::chrono::steady_clock::now() < *budget.deadline) return false;
  budget.ran_out = true;
  budget.out_of_time = true;
  return true;
}

// The same, looked at once per kOffsetsBetweenClockChecks calls.
bool past_deadline(StringSearchBudget& budget, std::size_t& calls) {
  return ++calls % kOffsetsBetweenClockChecks == 0 && clock_passed(budget);
}

// Runs the matcher at one start; true when the list is full and the search must stop.
bool try_hex_start(std::span<const std::uint8_t> buffer, std::size_t start, const std::vector<HexToken>& tokens,
                   std::vector<StringMatch>& matches, StringSearchBudget& budget) {
  // Starting the counter above 0 lets this start spend only what the buffer's
  // budget has left.
  auto allowance = static_cast<std::uint32_t>(std::min<std::uint64_t>(kHexStepsPerStart, budget.hex_steps));
  std::uint32_t steps = kHexStepsPerStart - allowance;
  auto end = match_hex_tokens(buffer, start, tokens, steps);
  budget.hex_steps -= steps - (kHexStepsPerStart - allowance);
  return end && append_match(matches, start, std::max<std::size_t>(*end - start, 1));
}

// Whether a hex search must stop before its next start: its steps are spent, or the
// clock has passed, looked at every kOffsetsBetweenClockChecks starts and every
// kHexStepsBetweenClockChecks steps.
class HexSearchStop {
 public:
  explicit HexSearchStop(const StringSearchBudget& budget) : steps_at_last_look_(budget.hex_steps) {}

  bool before_next_start(StringSearchBudget& budget) {
    if (budget.hex_steps == 0) {
      budget.ran_out = true;
      return true;
    }
    if (++starts_ % kOffsetsBetweenClockChecks != 0 &&
        steps_at_last_look_ - budget.hex_steps < kHexStepsBetweenClockChecks) {
      return false;
    }
    steps_at_last_look_ = budget.hex_steps;
    return clock_passed(budget);
  }

 private:
  std::size_t starts_ = 0;
  std::uint64_t steps_at_last_look_;
};

void find_hex_matches(std::span<const std::uint8_t> buffer, const std::vector<HexToken>& tokens,
                      std::vector<StringMatch>& matches, StringSearchBudget& budget) {
  const HexToken& first = tokens.front();
  bool exact_first = first.kind == HexTokenKind::byte && first.mask == 0xFF;
  HexSearchStop stop(budget);
  for (std::size_t start = 0; start < buffer.size(); ++start) {
    if (stop.before_next_start(budget)) return;
    if (exact_first) {
      start = find_byte(buffer, start, first.value);
      if (start == buffer.size()) break;
    } else if (first.kind == HexTokenKind::byte && (buffer[start] & first.mask) != first.value) {
      continue;
    }
    if (try_hex_start(buffer, start, tokens, matches, budget)) return;
  }
}

void find_regex_matches(std::span<const std::uint8_t> buffer, const RegexPattern& pattern,
                        std::vector<StringMatch>& matches) {
  const re2::StringPiece text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  std::size_t pos = 0;
  re2::StringPiece found;
  while (pos <= buffer.size() &&
         pattern.regex->Match(text, pos, buffer.size(), RE2::UNANCHORED, &found, 1)) {
    auto start = static_cast<std::size_t>(found.data() - text.data());
    std::size_t end = start + found.size();
    if (found.empty()) {
      pos = end + 1;
      continue;
    }
    pos = end;
    if (pattern.fullword && !stands_alone(buffer, start, end)) continue;
    if (append_match(matches, start, end - start)) return;
  }
}

void find_text_string_matches(std::span<const std::uint8_t> buffer, const TextPattern& text,
                              std::vector<StringMatch>& matches, StringSearchBudget& budget) {
  auto search_forms = [&](const std::string& needle) {
    for (const std::string& form : base64_search_forms(needle)) {
      find_text_matches(buffer, form, text.nocase, text.fullword, matches);
    }
  };
  // Each search stops once the list is full; a later search still runs and may add
  // one more, exactly as separate scans would.
  if (text.base64) search_forms(text.bytes);
  if (text.base64wide) search_forms(widen_bytes(text.bytes));
  if (text.xor_range) {
    if (text.ascii) find_xor_matches(buffer, text.bytes, text.nocase, text.fullword, *text.xor_range, matches, budget);
    if (text.wide) {
      find_xor_matches(buffer, widen_bytes(text.bytes), text.nocase, text.fullword, *text.xor_range, matches,
                       budget);
    }
  } else if (!text.base64 && !text.base64wide) {
    if (text.ascii) find_text_matches(buffer, text.bytes, text.nocase, text.fullword, matches);
    if (text.wide) find_text_matches(buffer, widen_bytes(text.bytes), text.nocase, text.fullword, matches);
  }
}

bool xor_fits(std::span<const std::uint8_t> window, std::span<const std::uint8_t> needle, std::uint8_t key,
              bool nocase, std::uint64_t& budget) {
  for (std::size_t j = 0; j < needle.size(); ++j) {
    if (budget == 0) return false;
    --budget;
    auto b = static_cast<std::uint8_t>(window[j] ^ key);
    if (nocase ? fold(b) != fold(needle[j]) : b != needle[j]) return false;
  }
  return true;
}

bool in_range(std::uint8_t key, std::pair<std::uint8_t, std::uint8_t> keys) {
  return key >= keys.first && key <= keys.second;
}

bool contains_bytes(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// A "hex:" term's bytes, when the digits make a proper byte string.
std::optional<Bytes> raw_ioc_hex_bytes(std::string_view term) {
  std::string_view trimmed = trim(term);
  if (!trimmed.starts_with("hex:")) return std::nullopt;
  std::string digits;
  for (char c : trimmed.substr(4)) {
    if (c != ' ') digits += c;
  }
  if (digits.size() < 4) return std::nullopt;
  return hex_decode(digits);
}

bool raw_ioc_term_holds(std::span<const std::uint8_t> buffer, std::string_view haystack,
                        std::string_view term) {
  while (term.starts_with('"')) term.remove_prefix(1);
  while (term.ends_with('"')) term.remove_suffix(1);
  if (auto bytes = raw_ioc_hex_bytes(term)) return bytes->size() <= buffer.size() && contains_bytes(buffer, *bytes);
  if (term.empty()) return false;
  return contains_bytes(bytes_of(haystack), bytes_of(ascii_lowercase(term)));
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

void find_text_matches(std::span<const std::uint8_t> buffer, std::string_view needle, bool nocase,
                       bool fullword, std::vector<StringMatch>& matches) {
  if (needle.empty() || needle.size() > buffer.size()) return;
  std::vector<std::uint8_t> pattern(needle.begin(), needle.end());
  if (nocase) std::ranges::transform(pattern, pattern.begin(), fold);
  const auto links = failure_links(pattern);
  const std::size_t m = pattern.size();
  CandidateFinder candidates(buffer, pattern[0], nocase);
  std::size_t matched = 0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (matched == 0) {
      i = candidates.next(i);
      if (i == buffer.size()) return;
    }
    std::uint8_t b = nocase ? fold(buffer[i]) : buffer[i];
    while (matched > 0 && pattern[matched] != b) matched = links[matched - 1];
    if (pattern[matched] == b) ++matched;
    if (matched == m) {
      std::size_t start = i + 1 - m;
      if ((!fullword || stands_alone(buffer, start, i + 1)) && append_match(matches, start, m)) return;
      matched = links[m - 1];
    }
  }
}

void find_xor_matches(std::span<const std::uint8_t> buffer, std::string_view needle, bool nocase,
                      bool fullword, std::pair<std::uint8_t, std::uint8_t> keys,
                      std::vector<StringMatch>& matches, StringSearchBudget& budget) {
  auto pattern = bytes_of(needle);
  if (pattern.empty() || pattern.size() > buffer.size()) return;
  const std::uint8_t first_lower = fold(pattern[0]);
  const std::uint8_t first_upper =
      (pattern[0] >= 'a' && pattern[0] <= 'z') ? static_cast<std::uint8_t>(pattern[0] & ~0x20) : pattern[0];
  std::size_t clock_calls = 0;
  for (std::size_t i = 0; i + pattern.size() <= buffer.size(); ++i) {
    if (budget.xor_comparisons == 0) {
      budget.ran_out = true;
      return;
    }
    if (past_deadline(budget, clock_calls)) return;
    auto window = buffer.subspan(i, pattern.size());
    bool found = false;
    if (!nocase) {
      auto key = static_cast<std::uint8_t>(buffer[i] ^ pattern[0]);
      found = in_range(key, keys) && xor_fits(window, pattern, key, false, budget.xor_comparisons);
    } else {
      auto key1 = static_cast<std::uint8_t>(buffer[i] ^ first_lower);
      auto key2 = static_cast<std::uint8_t>(buffer[i] ^ first_upper);
      found = (in_range(key1, keys) && xor_fits(window, pattern, key1, true, budget.xor_comparisons)) ||
              (key2 != key1 && in_range(key2, keys) &&
               xor_fits(window, pattern, key2, true, budget.xor_comparisons));
    }
    if (found && (!fullword || stands_alone(buffer, i, i + pattern.size())) &&
        append_match(matches, i, pattern.size())) {
      return;
    }
  }
}

std::string widen_bytes(std::string_view bytes) {
  std::string wide;
  wide.reserve(bytes.size() * 2);
  for (char c : bytes) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

std::vector<std::string> base64_search_forms(std::string_view needle) {
  static constexpr std::size_t kDropFront[] = {0, 2, 3};
  static constexpr std::size_t kDropBack[] = {0, 3, 2};  // by encoded length modulo 3
  std::vector<std::string> forms;
  for (std::size_t k = 0; k < 3; ++k) {
    std::string input(k, '\0');
    input += needle;
    std::string encoded = base64_encode(bytes_of(input), Base64Padding::required);
    std::size_t front = kDropFront[k];
    std::size_t back = kDropBack[input.size() % 3];
    if (encoded.size() <= front + back) continue;
    std::string form = encoded.substr(front, encoded.size() - front - back);
    if (std::ranges::find(forms, form) == forms.end()) forms.push_back(std::move(form));
  }
  if (forms.empty()) forms.push_back(base64_encode(bytes_of(needle), Base64Padding::required));
  return forms;
}

StringSearchBudget buffer_search_budget() {
  return StringSearchBudget{.deadline = std::chrono::steady_clock::now() + kScanTimePerBuffer};
}

std::vector<StringMatch> collect_string_matches(std::span<const std::uint8_t> buffer,
                                                const YaraString& string) {
  StringSearchBudget budget = buffer_search_budget();
  return collect_string_matches(buffer, string, budget);
}

std::vector<StringMatch> collect_string_matches(std::span<const std::uint8_t> buffer,
                                                const YaraString& string, StringSearchBudget& budget) {
  std::vector<StringMatch> matches;
  if (const auto* text = std::get_if<TextPattern>(&string.pattern)) {
    find_text_string_matches(buffer, *text, matches, budget);
  } else if (const auto* hex = std::get_if<std::vector<HexToken>>(&string.pattern)) {
    if (!hex->empty()) find_hex_matches(buffer, *hex, matches, budget);
  } else if (const auto* regex = std::get_if<RegexPattern>(&string.pattern)) {
    if (regex->regex) find_regex_matches(buffer, *regex, matches);
  }
  finish_string_matches(matches);
  return matches;
}

void finish_string_matches(std::vector<StringMatch>& matches) {
  if (matches.size() < 2) return;
  std::ranges::sort(matches);
  auto repeats = std::ranges::unique(matches);
  matches.erase(repeats.begin(), repeats.end());
  if (matches.size() > kMaxMatchesPerString) matches.resize(kMaxMatchesPerString);
}

void verify_hex_starts(std::span<const std::uint8_t> buffer, const std::vector<HexToken>& tokens,
                       std::span<const std::uint64_t> starts, std::vector<StringMatch>& matches,
                       StringSearchBudget& budget) {
  HexSearchStop stop(budget);
  for (std::uint64_t start : starts) {
    if (stop.before_next_start(budget)) return;
    if (try_hex_start(buffer, static_cast<std::size_t>(start), tokens, matches, budget)) return;
  }
}

bool match_raw_ioc_string(std::span<const std::uint8_t> buffer, std::string_view ioc) {
  const std::string haystack = ascii_lowercase(decode_utf8_lossy(buffer));
  for (std::string_view alternative : split_on(ioc, '|')) {
    std::vector<std::string_view> terms;
    for (std::string_view term : split_on(alternative, '&')) {
      if (!trim(term).empty()) terms.push_back(trim(term));
    }
    if (terms.empty()) continue;
    if (std::ranges::all_of(terms, [&](std::string_view term) { return raw_ioc_term_holds(buffer, haystack, term); })) {
      return true;
    }
  }
  return false;
}

}  // namespace tarvexo::detection::yara
