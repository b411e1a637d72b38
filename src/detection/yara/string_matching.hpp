#pragma once
// Where the strings of a rule occur in a byte buffer, and the raw IOC expressions
// that are not YARA source. All matching is on raw bytes; case folding is ASCII-only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detection/yara/rules.hpp"

namespace tarvexo::detection::yara {

struct StringMatch {
  std::uint64_t offset = 0;  // first matched byte
  std::uint64_t length = 0;  // at least 1

  auto operator<=>(const StringMatch&) const = default;
};

// A string's list is cut here, and each search of it stops once the list reaches it.
inline constexpr std::size_t kMaxMatchesPerString = 512;

// Work one string's search may spend on one buffer, far above what ordinary strings
// need (the hex share is eight steps for every byte of an 8 MiB file): a pathological
// hex string or xor needle keeps the matches found so far and stops instead of taking
// minutes on a large file. Every string has a share of its own, so one that spends it
// ends only its own search and hides no other string; a share takes a small part of
// the buffer's clock, so that many such strings fit in it.
inline constexpr std::uint64_t kHexStepsPerString = std::uint64_t{1} << 26;
inline constexpr std::uint64_t kXorComparisonsPerString = std::uint64_t{1} << 28;
// Time one buffer (one file) may take across all its strings and rules.
inline constexpr std::chrono::milliseconds kScanTimePerBuffer{5000};
// Start offsets (hex) or positions (xor) searched between two looks at the clock.
inline constexpr std::size_t kOffsetsBetweenClockChecks = 4096;
// Hex steps spent between two looks at the clock: 4096 starts may each spend up to
// kHexStepsPerStart, far too long to go without looking.
inline constexpr std::uint64_t kHexStepsBetweenClockChecks = std::uint64_t{1} << 20;

struct StringSearchBudget {
  // What one string's search may spend. A buffer's budget hands every string these
  // in full; the copy a search works on is left with what it did not spend.
  std::uint64_t hex_steps = kHexStepsPerString;
  std::uint64_t xor_comparisons = kXorComparisonsPerString;
  // Past this instant every search ends as if its steps were spent, and no further
  // string of the buffer is searched; none: no clock.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set by a search that ended early for lack of steps or time.
  bool ran_out = false;
  // Set once a search or the pass over the buffer found the clock past the deadline.
  bool out_of_time = false;
};

// A budget for one buffer whose clock starts now.
StringSearchBudget buffer_search_budget();

// Sorted by (offset, length), without repeats, at most kMaxMatchesPerString.
std::vector<StringMatch> collect_string_matches(std::span<const std::uint8_t> buffer,
                                                const YaraString& string);
// The same with a given budget, which is left with what the search did not spend.
std::vector<StringMatch> collect_string_matches(std::span<const std::uint8_t> buffer,
                                                const YaraString& string, StringSearchBudget& budget);

// Sorts the list by (offset, length), drops repeats and keeps the first
// kMaxMatchesPerString.
void finish_string_matches(std::vector<StringMatch>& matches);

// The hex string tried at the given start offsets (ascending) only, as its scan tries
// every offset whose byte fits the first token; appends to `matches`.
void verify_hex_starts(std::span<const std::uint8_t> buffer, const std::vector<HexToken>& tokens,
                       std::span<const std::uint64_t> starts, std::vector<StringMatch>& matches,
                       StringSearchBudget& budget);

// Every occurrence, overlapping ones included, in offset order; appends to `matches`
// and stops once it holds kMaxMatchesPerString entries. Linear in the buffer length.
void find_text_matches(std::span<const std::uint8_t> buffer, std::string_view needle, bool nocase,
                       bool fullword, std::vector<StringMatch>& matches);

// The needle XOR-ed with any one key in `keys` (inclusive).
void find_xor_matches(std::span<const std::uint8_t> buffer, std::string_view needle, bool nocase,
                      bool fullword, std::pair<std::uint8_t, std::uint8_t> keys,
                      std::vector<StringMatch>& matches, StringSearchBudget& budget);

// Each byte followed by a zero byte.
std::string widen_bytes(std::string_view bytes);

// The texts that the Base64 encoding of the needle shows at any alignment.
std::vector<std::string> base64_search_forms(std::string_view needle);

// An OR ("|") of AND ("&") terms: text found case-insensitively in the buffer read
// as UTF-8, or "hex:" bytes found in the raw buffer.
bool match_raw_ioc_string(std::span<const std::uint8_t> buffer, std::string_view ioc);

}  // namespace tarvexo::detection::yara
