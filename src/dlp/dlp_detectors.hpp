#pragma once
// Sensitive-data detectors: Turkish identity and tax numbers, Turkish IBANs, payment
// cards, keywords and custom patterns found in a text, counted or masked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlp/dlp_policy.hpp"

namespace tarvexo::dlp {

inline constexpr std::size_t kMaxDetectedKeywords = 50;
inline constexpr std::size_t kMaxDetectedPatterns = 20;
inline constexpr std::size_t kMaxPatternBytes = 160;
inline constexpr std::size_t kMaxPatternMatchesCounted = 50;
inline constexpr std::int64_t kMaxPatternProgramBytes = 262144;
inline constexpr std::int64_t kMaxKeywordProgramBytes = 65536;
inline constexpr std::size_t kMinKeywordBytes = 3;
inline constexpr std::size_t kVknContextBytes = 40;

struct DlpFinding {
  std::string rule_type;
  std::string severity;
  std::string sample_redacted;
  std::uint64_t matched_count = 0;
};

// Byte offsets into a text, end exclusive.
struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

std::vector<DlpFinding> detect_sensitive_data(std::string_view text, const DlpPolicyConfig& policy);
// The matches of all findings together, as an incident counts them.
std::uint64_t total_matched_count(const std::vector<DlpFinding>& findings);
std::string mask_sensitive_text(std::string_view text, const DlpPolicyConfig& policy);

bool is_valid_tckn(std::string_view candidate);
bool is_valid_vkn(std::string_view candidate);
bool is_valid_tr_iban(std::string_view candidate);
bool is_valid_card_number(std::string_view candidate);

std::vector<ByteSpan> find_digit_runs(std::string_view text, std::size_t n);
bool has_vkn_context(std::string_view text, std::size_t start);
std::string redact_sample(std::string_view text, std::size_t keep_first, std::size_t keep_last);
std::string replace_spans(std::string_view text, const std::vector<ByteSpan>& spans,
                          std::string_view token);

// Successive non-overlapping matches of the card pattern over one text.
struct CardMatches {
  std::string_view text;
  std::size_t position = 0;
};
std::optional<ByteSpan> next_valid_card_span(CardMatches& matches);

// The two shared patterns, compiled on first use; the spans of their candidates
// (capture group 1 of the card pattern, the whole IBAN match), left to right.
std::vector<ByteSpan> card_candidate_spans(std::string_view text);
std::vector<ByteSpan> iban_candidate_spans(std::string_view text);

}  // namespace tarvexo::dlp
